// The web page in headless Chromium against the wdf tool: what the page
// lists, decodes, saves, seeks to and encodes must be what the tool gives
// for the same files. One case per run:
//
//   node page_test.mjs CASE --page DIR --tool WDF --flac-to-raw PROGRAM --chromium PATH
//        --modules NODE_MODULES --source TREE --work DIR --artifacts DIR
//
// Exit status 0 when the case passes, 1 when it fails, 77 (skipped, with
// the reason) when something it needs is missing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const SKIP = 77;
const [caseName, ...rest] = process.argv.slice(2);
const opts = {};
for (let i = 0; i < rest.length; i += 2) opts[rest[i].replace(/^--/, '')] = rest[i + 1];

function skip(reason) {
  console.log('skipped: ' + reason);
  process.exit(SKIP);
}

if (!fs.existsSync(path.join(opts.modules, 'puppeteer-core'))) {
  skip('puppeteer-core is not installed (web_node_modules installs it with npm and says why it could not)');
}
const puppeteer = createRequire(path.join(path.resolve(opts.modules), 'page_test.cjs'))('puppeteer-core');

fs.rmSync(opts.work, { recursive: true, force: true });
fs.mkdirSync(opts.work, { recursive: true });
fs.mkdirSync(opts.artifacts, { recursive: true });
const src = (...parts) => path.join(opts.source, ...parts);
const work = (...parts) => path.join(opts.work, ...parts);
const pageUrl = pathToFileURL(path.join(opts.page, 'index.html')).href;

// ---- The tool ----

function tool(args, { allow = [0, 1] } = {}) {
  const run = spawnSync(opts.tool, args, { encoding: 'buffer', maxBuffer: 1 << 30 });
  if (!allow.includes(run.status)) {
    throw new Error('wdf ' + args.join(' ') + ' exited ' + run.status + ': ' + run.stderr.toString());
  }
  return { status: run.status, out: run.stdout.toString(), err: run.stderr.toString() };
}

function toolInfo(file) {
  const info = JSON.parse(tool(['info', '--json', file], { allow: [0, 1, 2] }).out);
  delete info.file;
  return info;
}

// wdf decode's output of type (raw or wav), with more arguments.
function toolDecode(file, type, extra = []) {
  const out = work('tool-' + path.basename(file) + '-' + crypto.randomUUID() + '.' + type);
  tool(['decode', '-q', '-f', ...extra, file, '-o', out]);
  return fs.readFileSync(out);
}

// ---- Files the cases use ----

function listFiles(dir) { return fs.readdirSync(dir).sort().map((name) => path.join(dir, name)); }
const samples = [src('samples', 'tones.wdf'), src('samples', 'melody8.wdf')];
const ioprocCorpus = [...listFiles(src('fuzz', 'corpus', 'fuzz_ioproc')), ...listFiles(src('tests', 'regressions', 'fuzz_ioproc'))];
// Damaged files of every kind that still deliver audio.
const damaged = ['mono16_bad_marker', 'mono8_pac2_marker', 'stereo16_truncated', 'stereo16_short_payload',
  'stereo16_partial_header', 'stereo16_huge_payload', 'mono16_wrapping_length'].map((n) => src('fuzz', 'corpus', 'fuzz_ioproc', n));
const clean = ['stereo8', 'mono16_pac2', 'stereo16_pac2', 'stereo16_empty_codes'].map((n) => src('fuzz', 'corpus', 'fuzz_ioproc', n));

// A copy of tones.wdf with two damaged blocks and a cut end: block 40's
// marker overwritten, block 90's code count raised past what its payload
// holds (the payload's length, code plus extra bytes, kept), the last
// block cut in half.
function makeDamagedTones(target, marker = 'XXXX') {
  const bytes = Buffer.from(fs.readFileSync(src('samples', 'tones.wdf')));
  const offsets = [];
  for (let at = 44; at + 16 <= bytes.length;) {
    offsets.push(at);
    at += 16 + ((bytes.readUInt32LE(at + 8) + bytes.readUInt32LE(at + 12)) >>> 0);
  }
  bytes.write(marker, offsets[40], 'latin1');
  bytes.writeUInt32LE(bytes.readUInt32LE(offsets[90] + 8) + 64, offsets[90] + 8);
  bytes.writeUInt32LE(bytes.readUInt32LE(offsets[90] + 12) - 64, offsets[90] + 12);
  const last = offsets[offsets.length - 1];
  fs.writeFileSync(target, bytes.subarray(0, last + Math.floor((bytes.length - last) / 2)));
  return target;
}

// ---- The browser ----

async function launch() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: opts.chromium,
    headless: /headless-shell/.test(opts.chromium) ? 'shell' : true,
    args,
    userDataDir: fs.mkdtempSync(work('profile-')),
  });
}

async function openPage(browser, url = pageUrl) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  const seen = { errors: [], requests: [], failed: [] };
  page.on('pageerror', (e) => seen.errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('requestfailed', (r) => seen.failed.push(r.url()));
  await page.goto(url);
  await page.evaluate('wdfPage.ready');
  return { page, seen };
}

async function pickFiles(page, files) {
  const input = await page.$('#pick-files');
  await input.uploadFile(...files);
}

// A real drop of files on the drop zone, as the browser delivers one.
async function dropFiles(page, files) {
  const box = await (await page.$('#drop')).boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files, dragOperationsMask: 1 };
  await page.mouse.dragEnter(at, data);
  await page.mouse.dragOver(at, data);
  await page.mouse.drop(at, data);
}

// Every listed file has its report and, where it has audio, its waveform.
async function waitForFiles(page, count, timeout = 120000) {
  await page.waitForFunction((n) => {
    const files = wdfPage.state.files;
    return files.length === n && files.every((f) => f.report && (f.report.error || !f.report.frames || !f.report.read_bits ||
      f.report.format.channels > 2 || (f.wave && f.wave.final) || f.waveError));
  }, { timeout, polling: 100 }, count);
}

async function listed(page) {
  return page.evaluate(() => wdfPage.state.files.map((f) => ({ key: f.key, name: f.name, report: f.report })));
}

// The fields the tool gives: the page's own for the waveform left out, and
// the name (the tool's is the path it was given), which the cases check.
function toolFields(report) {
  const copy = { ...report };
  for (const extra of ['file', 'marks', 'mark_count', 'read_bits']) delete copy[extra];
  return copy;
}

// The file's own PCM as the page decodes it, read back from the page.
async function pagePcm(page, key, frame, frames) {
  const base64 = await page.evaluate(async (k, f, n) => {
    const { pcm } = await wdfPage.pcm(k, f, n);
    let text = '';
    for (let i = 0; i < pcm.length; i += 0x8000) text += String.fromCharCode.apply(null, pcm.subarray(i, i + 0x8000));
    return btoa(text);
  }, key, frame, frames);
  return Buffer.from(base64, 'base64');
}

// Downloads land in a folder of their own, under the names the page gives.
async function downloadsTo(page, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const session = await page.browser().target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
  const done = new Map();
  session.on('Browser.downloadWillBegin', (e) => done.set(e.guid, { name: e.suggestedFilename, state: 'started' }));
  session.on('Browser.downloadProgress', (e) => { if (done.has(e.guid)) done.get(e.guid).state = e.state; });
  return async (name, timeout = 60000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const entry = [...done.values()].find((d) => d.name === name && !d.taken);
      if (entry && entry.state === 'completed') {
        entry.taken = true;
        return fs.readFileSync(path.join(dir, name));
      }
      if (entry && entry.state === 'canceled') throw new Error('download of ' + name + ' was cancelled');
      if (Date.now() > end) throw new Error('no download of ' + name + ' within ' + timeout + ' ms');
      await new Promise((r) => setTimeout(r, 50));
    }
  };
}

async function selectFile(page, key) {
  await page.evaluate((k) => wdfPage.select(k), key);
}

function keyOf(files, file) {
  const entry = files.find((f) => f.name === path.basename(file));
  assert.ok(entry, path.basename(file) + ' is listed');
  return entry.key;
}

// ---- Cases ----

const cases = {
  // The report of every file, and what the page shows of it, are those of
  // wdf info: samples dropped, the IOProc's corpus picked.
  async lists_files_as_wdf_info(browser) {
    const { page, seen } = await openPage(browser);
    await dropFiles(page, samples);
    await pickFiles(page, ioprocCorpus);
    const all = [...samples, ...ioprocCorpus];
    await waitForFiles(page, all.length);
    const files = await listed(page);
    assert.deepEqual(files.map((f) => f.name), all.map((f) => path.basename(f)), 'every file is listed in order');
    for (const [i, file] of all.entries()) {
      const report = files[i].report;
      assert.equal(report.file, files[i].name, 'the report names the file');
      assert.deepEqual(toolFields(report), toolInfo(file), path.basename(file) + ': wdf info --json');
      await selectFile(page, files[i].key);
      const shown = await page.evaluate(() => ({
        info: document.getElementById('info').textContent,
        problems: [...document.querySelectorAll('#problems li .message')].map((li) => li.textContent),
        notes: [...document.querySelectorAll('#notes li .message')].map((li) => li.textContent),
        row: document.querySelector('#files tbody tr.selected').textContent,
      }));
      const text = tool(['info', file], { allow: [0, 1, 2] });
      if (report.error) {
        assert.equal(shown.info, path.basename(file) + ': ' + text.err.replace(/^wdf: [^:]*: /, '').trim());
        continue;
      }
      const lines = text.out.trimEnd().split('\n');
      lines[0] = path.basename(file);
      assert.deepEqual(shown.info.split('\n'), lines.filter((l) => !l.startsWith('    - ')), path.basename(file) + ': wdf info');
      const findings = lines.filter((l) => l.startsWith('    - ')).map((l) => l.slice(6));
      if (report.note_count <= 5) assert.deepEqual([...shown.problems, ...shown.notes], findings, path.basename(file) + ': findings');
      const duration = lines.find((l) => l.startsWith('  duration')).split(/\s+/)[2];
      assert.ok(shown.row.includes(duration), path.basename(file) + ': the row shows ' + duration);
    }
    assert.deepEqual(seen.errors, []);
  },

  // The page's decode, read back, is wdf decode's byte for byte, and the
  // waveform's columns are the min and max of that audio.
  async decodes_as_wdf_decode(browser) {
    const { page, seen } = await openPage(browser);
    const all = [...samples, ...clean, ...damaged, src('tests', 'regressions', 'fuzz_ioproc', 'eight_bit_block_of_odd_code_count')];
    await pickFiles(page, all);
    await waitForFiles(page, all.length);
    const files = await listed(page);
    for (const file of all) {
      const key = keyOf(files, file);
      const { report } = files.find((f) => f.key === key);
      const expected = toolDecode(file, 'raw');
      const got = await pagePcm(page, key, 0, report.frames + 10);
      assert.equal(got.length, expected.length, path.basename(file) + ': PCM length');
      assert.ok(got.equals(expected), path.basename(file) + ': PCM bytes');
      const wave = await page.evaluate((k) => {
        const w = wdfPage.state.files.find((f) => f.key === k).wave;
        return { bins: w.bins, channels: w.channels, mins: Array.from(w.mins), maxs: Array.from(w.maxs) };
      }, key);
      const channels = report.format.channels, bits = report.read_bits;
      const sample = (i) => (bits === 8 ? (expected[i] - 128) << 8 : expected.readInt16LE(2 * i));
      const mins = [], maxs = [];
      for (let b = 0, frame = 0; b < wave.bins; ++b) {
        const end = Math.floor((b + 1) * report.frames / wave.bins);
        for (let c = 0; c < channels; ++c) {
          let lo = 32767, hi = -32768;
          for (let f = frame; f < end; ++f) { const v = sample(f * channels + c); lo = Math.min(lo, v); hi = Math.max(hi, v); }
          mins.push(lo); maxs.push(hi);
        }
        frame = end;
      }
      assert.deepEqual(wave.mins, mins, path.basename(file) + ': waveform minima');
      assert.deepEqual(wave.maxs, maxs, path.basename(file) + ': waveform maxima');
    }
    assert.deepEqual(seen.errors, []);
  },

  // Save WAV gives wdf decode's WAV file byte for byte, for one file and
  // for every file.
  async saves_wav_as_wdf_decode(browser) {
    const { page, seen } = await openPage(browser);
    const all = [...samples, damaged[0], damaged[2], clean[0]];
    await pickFiles(page, [...all, src('fuzz', 'corpus', 'fuzz_ioproc', 'wave_form')]);
    await waitForFiles(page, all.length + 1);
    const files = await listed(page);
    const one = await downloadsTo(page, work('one'));
    for (const file of all) {
      await selectFile(page, keyOf(files, file));
      await page.click('#save-wav');
      const name = path.basename(file).replace(/\.wdf$/, '') + '.wav';
      assert.ok((await one(name)).equals(toolDecode(file, 'wav')), name + ' is wdf decode\'s');
    }
    const every = await downloadsTo(page, work('all'));
    await page.click('#save-all-wav');
    for (const file of all) {
      const name = path.basename(file).replace(/\.wdf$/, '') + '.wav';
      assert.ok((await every(name)).equals(toolDecode(file, 'wav')), 'save all: ' + name);
    }
    await page.waitForFunction(() => wdfPage.state.savedAll === 1, { timeout: 60000 });
    assert.deepEqual(fs.readdirSync(work('all')).sort(), all.map((f) => path.basename(f).replace(/\.wdf$/, '') + '.wav').sort(),
      'nothing is saved of a file that is not a WDF file');
    assert.deepEqual(seen.errors, []);
  },

  // The FLAC copy decodes (libFLAC checks every frame) to wdf decode's
  // audio, and its STREAMINFO gives the length and the MD5 of that audio.
  async saves_flac_that_decodes_to_the_same_audio(browser) {
    const { page, seen } = await openPage(browser);
    const all = [...samples, damaged[0], damaged[1], clean[0], clean[1]];
    await pickFiles(page, all);
    await waitForFiles(page, all.length);
    const files = await listed(page);
    const save = await downloadsTo(page, work('flac'));
    for (const file of all) {
      const { key, report } = files.find((f) => f.name === path.basename(file));
      await selectFile(page, key);
      await page.click('#save-flac');
      const name = path.basename(file).replace(/\.wdf$/, '') + '.flac';
      const flac = await save(name);
      const raw = work(name + '.raw');
      const run = spawnSync(opts['flac-to-raw'], [path.join(work('flac'), name), raw], { encoding: 'utf8' });
      assert.equal(run.status, 0, name + ': ' + run.stderr);
      assert.equal(run.stdout.trim(), report.format.channels + ' ' + report.format.rate + ' ' + report.frames, name + ': format');
      const pcm = toolDecode(file, 'raw');
      const bits = report.read_bits;
      const as16 = bits === 16 ? pcm : Buffer.from(Int16Array.from(pcm, (u) => (u - 128) << 8).buffer);
      assert.ok(fs.readFileSync(raw).equals(as16), name + ': the audio');
      // STREAMINFO: total samples and the MD5 of the signed samples.
      assert.equal(flac.toString('latin1', 0, 4), 'fLaC');
      const info = flac.subarray(8, 42);
      const total = (info[13] & 0x0F) * 2 ** 32 + info.readUInt32BE(14);
      assert.equal(total, report.frames, name + ': total samples');
      const signed = bits === 16 ? pcm : Buffer.from(pcm.map((u) => (u - 128) & 0xFF));
      assert.equal(info.subarray(18, 34).toString('hex'), crypto.createHash('md5').update(signed).digest('hex'), name + ': MD5');
    }
    assert.deepEqual(seen.errors, []);
  },

  // Playback at the file's rate; the slider and a click on the waveform
  // seek to the frame: the first samples played are wdf decode --start's.
  async seeks_to_the_frame(browser) {
    const { page, seen } = await openPage(browser);
    const damagedTones = makeDamagedTones(work('damaged-tones.wdf'));
    const all = [samples[0], damagedTones, samples[1]];
    await pickFiles(page, all);
    await waitForFiles(page, all.length);
    const files = await listed(page);
    for (const file of all) {
      const { key, report } = files.find((f) => f.name === path.basename(file));
      const rate = report.format.rate, channels = report.format.channels, bits = report.read_bits;
      // The first samples after a seek, as floats: x / 32768 (8-bit: (x - 128) / 128).
      // Frame positions are libwdf's: they count the frames that decode,
      // so in a damaged file they are the frames of wdf decode's output;
      // in a clean file also those of wdf decode --start.
      const whole = toolDecode(file, 'raw');
      const frameBytes = channels * bits / 8;
      const expectAt = (frame) => {
        const pcm = whole.subarray(frame * frameBytes);
        if (report.problem_count === 0) {
          assert.ok(toolDecode(file, 'raw', ['--start', (frame / rate).toFixed(9)]).equals(pcm), 'wdf decode --start at ' + frame);
        }
        const out = [];
        for (let c = 0; c < channels; ++c) {
          const samplesOf = [];
          for (let f = 0; f < Math.min(64, pcm.length / frameBytes); ++f) {
            const i = f * channels + c;
            samplesOf.push(bits === 8 ? (pcm[i] - 128) / 128 : pcm.readInt16LE(2 * i) / 32768);
          }
          out.push(samplesOf);
        }
        return out;
      };
      // While the file plays, nothing slow runs: what playback starts with
      // after each seek is kept, and checked once it has ended.
      const started = [];
      const waitForStart = async () => {
        await page.waitForFunction(() => wdfPage.player.lastStart, { timeout: 20000 });
        started.push(await page.evaluate(() => wdfPage.player.lastStart));
      };
      const seekBySlider = async (frame) => {
        await page.evaluate((f) => {
          wdfPage.player.lastStart = null;
          const slider = document.getElementById('position');
          slider.value = String(f);
          slider.dispatchEvent(new Event('input'));
          slider.dispatchEvent(new Event('change'));
        }, frame);
        await waitForStart();
        assert.equal(started[started.length - 1].frame, frame, 'playback starts at the frame of the seek');
      };
      await selectFile(page, key);
      await page.click('#play');
      await waitForStart();
      const clock = await page.evaluate(() => ({ rate: wdfPage.player.context.sampleRate, playing: wdfPage.player.playing }));
      assert.deepEqual(clock, { rate, playing: true }, 'played at the file\'s own rate');
      await seekBySlider(Math.floor(report.frames * 0.37) + 3);
      await seekBySlider(1);
      // A click on the waveform seeks to the frame under the pointer.
      await page.evaluate(() => { wdfPage.player.lastStart = null; });
      const box = await (await page.$('#wave')).boundingBox();
      await page.mouse.click(box.x + box.width * 0.61, box.y + box.height / 2);
      await waitForStart();
      const clicked = started[started.length - 1].frame;
      // The clock runs while playing (from 61 % more than a second is left).
      await page.waitForFunction((f) => wdfPage.player.current() > f, { timeout: 20000 }, clicked);
      // Ten frames before the end: they play, and playback stops at the end.
      await seekBySlider(report.frames - 10);
      await page.waitForFunction(() => !wdfPage.player.playing, { timeout: 20000 });
      assert.equal(await page.evaluate(() => wdfPage.player.current()), report.frames, 'stopped at the end');
      assert.ok(Math.abs(clicked - report.frames * 0.61) <= report.frames / box.width + 1, 'the click seeks where it points: ' + clicked);
      for (const { frame, samples: got } of started) {
        const expected = expectAt(frame);
        assert.deepEqual(got.map((s) => s.slice(0, expected[0].length)), expected, path.basename(file) + ': samples after a seek to ' + frame);
      }
      const time = await page.$eval('#time', (e) => e.textContent);
      assert.match(time, /^\d+:\d\d\.\d\d\d \/ \d+:\d\d\.\d\d\d$/);
    }
    assert.deepEqual(seen.errors, []);
  },

  // A dropped WAV file encodes to wdf encode's file at every level asked,
  // with wdf compare's figures.
  async encodes_as_wdf_encode(browser) {
    const { page, seen } = await openPage(browser);
    const sources = [src('samples', 'tones.wav'), src('samples', 'melody8.wav')];
    await dropFiles(page, sources);
    await page.waitForFunction(() => wdfPage.state.sources.length === 2 && wdfPage.state.sources.every((s) => s.format), { timeout: 20000 });
    const save = await downloadsTo(page, work('wdf'));
    const runs = [[0, 0], [0, 2], [1, 0], [1, 1]];
    for (const [index, level] of runs) {
      const wav = sources[index];
      await page.evaluate((i, l) => {
        const s = wdfPage.state.sources[i];
        s.result = null;
        s.level.value = String(l);
        s.button.click();
      }, index, level);
      await page.waitForFunction((i) => wdfPage.state.sources[i].result, { timeout: 120000 }, index);
      const figures = await page.evaluate((i) => wdfPage.state.sources[i].compareText, index);
      await page.evaluate((i) => wdfPage.state.sources[i].resultCell.querySelector('button').click(), index);
      const name = path.basename(wav).replace(/\.wav$/, '.wdf');
      const got = await save(name);
      const reference = work('level' + level + '-' + name);
      tool(['encode', '-q', '-f', '--quality', String(level), wav, '-o', reference], { allow: [0] });
      assert.ok(got.equals(fs.readFileSync(reference)), name + ' at level ' + level + ' is wdf encode\'s');
      fs.rmSync(path.join(work('wdf'), name));
      const compare = tool(['compare', wav, reference], { allow: [0] }).out.trimEnd().split('\n');
      assert.deepEqual(figures.split('\n').slice(1), compare.slice(1), name + ' at level ' + level + ': wdf compare');
    }
    assert.deepEqual(seen.errors, []);
  },

  // A damaged file: the marks on the waveform where its damaged blocks
  // are, the problems listed with their offsets; the screenshot is kept.
  async screenshot_of_a_damaged_file(browser) {
    const { page, seen } = await openPage(browser);
    const file = makeDamagedTones(work('damaged-tones.wdf'));
    await dropFiles(page, [file]);
    await waitForFiles(page, 1);
    const [{ report }] = await listed(page);
    const expected = toolInfo(file);
    assert.deepEqual(toolFields(report), expected);
    assert.equal(report.problem_count, 3);
    assert.deepEqual(report.marks.map((m) => m.offset), expected.problems.map((p) => p.offset));
    await page.evaluate(() => wdfPage.drawWave());
    const pixels = await page.evaluate(() => {
      const canvas = document.getElementById('wave');
      const g = canvas.getContext('2d');
      const r = wdfPage.state.selected.report;
      const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
      const marks = r.marks.map((m) => at(Math.min(canvas.width - 2, Math.floor(m.frame / r.frames * canvas.width)), Math.floor(canvas.height / 4)));
      let drawn = 0;
      const row = g.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < row.length; i += 4) if (row[i + 2] > 200 && row[i] < 150) ++drawn;
      return { marks, drawn, width: canvas.width };
    });
    assert.equal(pixels.marks.length, 3);
    for (const [i, [red, green, blue]] of pixels.marks.entries()) {
      assert.ok(red > 200 && blue < 120, 'mark ' + i + ' is drawn where its block is: ' + [red, green, blue]);
    }
    assert.ok(pixels.drawn > pixels.width, 'the waveform is drawn');
    const items = await page.$$eval('#problems li', (lis) => lis.map((li) => li.textContent));
    assert.deepEqual(items, expected.problems.map((p) => 'offset ' + p.offset + p.message));
    const shot = path.join(opts.artifacts, 'damaged-file.png');
    await page.screenshot({ path: shot, fullPage: true });
    console.log('screenshot: ' + shot);
    assert.deepEqual(seen.errors, []);
  },

  // Every file of the fuzz corpora and the regression files listed with a
  // result (wdf info's), and decoded, without a crash of the worker: the
  // files of the first corpus dropped, the other folders picked as such.
  async fuzz_corpora_listed_without_a_crash(browser) {
    const { page, seen } = await openPage(browser);
    const [first, ...folders] = [src('fuzz', 'corpus'), src('tests', 'regressions')].flatMap(listFiles);
    const all = listFiles(first);
    const names = all.map((f) => path.basename(f));
    await dropFiles(page, all);
    await page.waitForFunction((n) => wdfPage.state.files.length === n, { timeout: 20000 }, all.length);
    for (const dir of folders) {
      all.push(...listFiles(dir));
      names.push(...listFiles(dir).map((f) => path.basename(dir) + '/' + path.basename(f)));
      await (await page.$('#pick-folder')).uploadFile(dir);
      await page.waitForFunction((n) => wdfPage.state.files.length === n, { timeout: 20000 }, all.length);
    }
    await waitForFiles(page, all.length, 300000);
    const files = await listed(page);
    assert.deepEqual(files.map((f) => f.name), names, 'every file is listed, a folder\'s by its path in the folder');
    for (const [i, file] of all.entries()) {
      const report = files[i].report;
      assert.equal(report.file, files[i].name, 'the report names the file');
      assert.deepEqual(toolFields(report), toolInfo(file), file);
    }
    const state = await page.evaluate(() => ({
      workerErrors: wdfPage.state.workerErrors,
      rows: [...document.querySelectorAll('#files tbody tr')].map((tr) => [tr.dataset.status, tr.textContent.length]),
      waveErrors: wdfPage.state.files.filter((f) => f.waveError).map((f) => f.name + ': ' + f.waveError),
    }));
    assert.deepEqual(state.workerErrors, []);
    assert.deepEqual(state.waveErrors, []);
    assert.equal(state.rows.length, all.length);
    for (const [status, length] of state.rows) {
      assert.ok(['ok', 'damaged', 'error'].includes(status) && length > 0, 'every row has a result');
    }
    // The worker still answers.
    const tones = src('samples', 'tones.wdf');
    await pickFiles(page, [tones]);
    await waitForFiles(page, all.length + 1);
    const [last] = (await listed(page)).slice(-1);
    assert.deepEqual(toolFields(last.report), toolInfo(tones));
    assert.deepEqual(seen.errors, []);
  },

  // Names and markers of a file are shown as text: no markup of theirs
  // becomes an element, no handler of theirs runs.
  async hostile_names_and_markers_stay_text(browser) {
    const { page, seen } = await openPage(browser);
    const dir = work('hostile');
    fs.mkdirSync(dir);
    const names = ['<img src=x onerror="window.__owned=1">.wdf', '<svg onload="window.__owned=2">.wdf'];
    const files = names.map((n) => makeDamagedTones(path.join(dir, n), '<b>X'));
    await pickFiles(page, files);
    await waitForFiles(page, files.length);
    const shown = await page.evaluate(() => ({
      owned: window.__owned,
      injected: document.querySelectorAll('#files img, #files b, #files script, #detail img, #detail b, #detail script').length,
      scripts: document.scripts.length,
      names: [...document.querySelectorAll('#files td.name')].map((td) => td.textContent),
      heading: document.getElementById('detail-name').textContent,
      problem: document.querySelector('#problems li .message').textContent,
    }));
    assert.equal(shown.owned, undefined);
    assert.equal(shown.injected, 0);
    assert.equal(shown.scripts, 2);
    assert.deepEqual(shown.names, names);
    assert.equal(shown.heading, names[0]);
    assert.match(shown.problem, /its marker "<b>X" is not/);
    assert.deepEqual(seen.errors, []);
  },

  // From file:// and from a static server: no request but for the page's
  // own files, a working worker, and a page under 1 MB.
  async works_offline_and_served(browser) {
    const own = fs.readdirSync(opts.page).sort();
    assert.deepEqual(own, ['app.js', 'index.html', 'style.css', 'wdf-worker.js']);
    const bytes = own.reduce((sum, name) => sum + fs.statSync(path.join(opts.page, name)).size, 0);
    console.log('page: ' + bytes + ' bytes');
    assert.ok(bytes < 1024 * 1024, 'the page is under 1 MB: ' + bytes);
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
    const server = http.createServer((req, res) => {
      const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
      if (!own.includes(name)) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': types[path.extname(name)] });
      res.end(fs.readFileSync(path.join(opts.page, name)));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const origin = 'http://127.0.0.1:' + server.address().port;
    try {
      for (const [url, prefix] of [[pageUrl, pathToFileURL(opts.page).href + '/'], [origin + '/', origin + '/']]) {
        const { page, seen } = await openPage(browser, url);
        await pickFiles(page, [samples[0]]);
        await waitForFiles(page, 1);
        const [{ report }] = await listed(page);
        assert.deepEqual(toolFields(report), toolInfo(samples[0]), url);
        // The page's policy refuses requests it does not make itself.
        const fetched = await page.evaluate((o) => fetch(o + '/index.html').then(() => 'fetched', () => 'refused'), origin);
        assert.equal(fetched, 'refused', url + ': a fetch is refused');
        const foreign = seen.requests.filter((r) => !r.startsWith(prefix) && !r.startsWith('blob:'));
        assert.deepEqual(foreign, [], url + ': no request but for the page\'s files');
        assert.deepEqual(seen.failed, [], url + ': no request failed');
        assert.deepEqual(seen.errors.filter((e) => !/Content Security Policy|Failed to fetch/.test(e)), [], url);
        await page.close();
      }
    } finally {
      server.close();
    }
  },
};

const run = cases[caseName];
if (!run) {
  console.error('no such case: ' + caseName + ' (cases: ' + Object.keys(cases).join(', ') + ')');
  process.exit(2);
}
const browser = await launch();
try {
  await run(browser);
  console.log(caseName + ': passed');
} catch (error) {
  console.error(caseName + ': ' + (error.stack || error));
  process.exitCode = 1;
} finally {
  await browser.close();
}
