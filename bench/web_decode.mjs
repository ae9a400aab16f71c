// The page's speed in headless Chromium, on one WDF file:
//   - the report (wdf info's figures) from the drop to the listing;
//   - the waveform pass (decode and min/max per column) and the time the
//     page takes to draw the waveform once it has it;
//   - a plain decode of the whole file through wdf_read_pcm in the worker,
//     RUNS passes, MB/s of PCM (median);
//   - the peak memory of all of Chromium's processes while it works;
//   - a seek to the last second and the audio there, and playback started
//     from the slider five seconds before the end.
// Prints one JSON object. Used by web_decode.sh.
//
//   node web_decode.mjs --page DIR --chromium PATH --modules NODE_MODULES --file F.wdf [--runs N]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const opts = { runs: '5' };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i += 2) opts[args[i].replace(/^--/, '')] = args[i + 1];
const puppeteer = createRequire(path.join(path.resolve(opts.modules), 'bench.cjs'))('puppeteer-core');

// Resident memory of a process and its descendants, in bytes.
function treeRss(root) {
  const children = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(pid));
    } catch (e) { /* gone */ }
  }
  let total = 0;
  const walk = (pid) => {
    try {
      const status = fs.readFileSync('/proc/' + pid + '/status', 'utf8');
      const m = status.match(/VmRSS:\s+(\d+) kB/);
      if (m) total += Number(m[1]) * 1024;
    } catch (e) { /* gone */ }
    for (const child of children.get(pid) || []) walk(child);
  };
  walk(root);
  return total;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };

const launchArgs = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: opts.chromium,
  headless: /headless-shell/.test(opts.chromium) ? 'shell' : true,
  args: launchArgs,
  userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'wdf-bench-')),
});
let peakRss = 0;
const sampler = setInterval(() => { peakRss = Math.max(peakRss, treeRss(browser.process().pid)); }, 200);
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  await page.goto(pathToFileURL(path.join(opts.page, 'index.html')).href);
  await page.evaluate('wdfPage.ready');
  const idleRss = treeRss(browser.process().pid);
  const started = Date.now();
  await (await page.$('#pick-files')).uploadFile(opts.file);
  await page.waitForFunction(() => wdfPage.state.files[0] && wdfPage.state.files[0].report, { timeout: 0, polling: 20 });
  const listedMs = Date.now() - started;
  // The main thread stays free while the worker decodes: the longest gap
  // between animation frames during the waveform pass.
  await page.evaluate(() => {
    window.benchGaps = [];
    let last = performance.now();
    const frame = (now) => { window.benchGaps.push(now - last); last = now; if (!window.benchStop) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
  });
  await page.waitForFunction(() => wdfPage.state.files[0].wave && wdfPage.state.files[0].wave.final, { timeout: 0, polling: 20 });
  const waveMs = Date.now() - started;
  const pass = await page.evaluate(() => {
    window.benchStop = true;
    const f = wdfPage.state.files[0];
    const draws = [];
    for (let i = 0; i < 5; ++i) { wdfPage.drawWave(); draws.push(wdfPage.state.lastDrawMs); }
    return { frames: f.report.frames, pcmBytes: f.report.pcm_bytes, reportMs: f.reportMs, decodeMs: f.wave.decodeMs,
      wallMs: f.wave.wallMs, draws, longestFrameGapMs: Math.max(...window.benchGaps) };
  });
  const bench = await page.evaluate((runs) => wdfPage.bench(1, runs), Number(opts.runs));
  const wallPasses = bench.times.map((t) => t.wallMs);
  // The last seconds, as the player asks for them.
  const seekStarted = Date.now();
  const tail = await page.evaluate((frames) => wdfPage.pcm(1, Math.max(0, frames - 44100), 44100).then((r) => r.frames), pass.frames);
  const seekMs = Date.now() - seekStarted;
  // Playback from the slider, five seconds before the end.
  await page.click('#play');
  const target = Math.max(0, pass.frames - 5 * 44100);
  const playStarted = Date.now();
  await page.evaluate((f) => {
    const slider = document.getElementById('position');
    slider.value = String(f);
    slider.dispatchEvent(new Event('change'));
  }, target);
  await page.waitForFunction((f) => wdfPage.player.lastStart && wdfPage.player.lastStart.frame === f, { timeout: 0, polling: 10 }, target);
  const playMs = Date.now() - playStarted;
  await page.click('#play');
  console.log(JSON.stringify({
    file: opts.file,
    fileBytes: fs.statSync(opts.file).size,
    frames: pass.frames,
    pcmBytes: pass.pcmBytes,
    listedMs,
    reportMs: Math.round(pass.reportMs),
    waveformPassMs: Math.round(pass.wallMs),
    waveformReadyMs: waveMs,
    drawMs: median(pass.draws),
    longestFrameGapMs: Math.round(pass.longestFrameGapMs),
    decodePassMs: wallPasses.map(Math.round),
    decodeMBps: Math.round(pass.pcmBytes / 1e6 / (median(wallPasses) / 1000)),
    tailFrames: tail,
    tailMs: seekMs,
    playFromSliderMs: playMs,
    idleRssMB: Math.round(idleRss / 1e6),
    peakRssMB: Math.round(Math.max(peakRss, treeRss(browser.process().pid)) / 1e6),
  }));
} finally {
  clearInterval(sampler);
  await browser.close();
}
