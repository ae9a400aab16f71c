// The page: the list of dropped files, the player, the waveform, saves and
// encodes. All file work is done by the worker (wdf-worker.js); this
// thread only asks and shows. Everything a file brings (names, messages)
// goes into the page as text, never as markup.
'use strict';

const WAVE_BINS = 16384;          // columns the worker computes; drawing merges them
const FIRST_CHUNK_SECONDS = 0.25; // playback starts on a short chunk...
const CHUNK_SECONDS = 2;          // ...and goes on with longer ones
const AHEAD_SECONDS = 6;          // audio scheduled ahead of the play position

const $ = (id) => document.getElementById(id);
const state = { files: [], sources: [], selected: null, workerErrors: [], nextKey: 1, lastDrawMs: 0, downloads: [], savedAll: 0 };
const pending = new Map();        // tag -> {resolve, reject, progress}
let nextTag = 1;
let worker = null;
let resolveReady;
const ready = new Promise((resolve) => { resolveReady = resolve; });

// ---- Text ----

function describeFormat(format) {
  const channels = format.channels === 1 ? 'mono' : format.channels === 2 ? 'stereo' : format.channels + ' channels';
  return format.bits + '-bit ' + channels + ', ' + format.rate + ' Hz';
}

// As the tool writes a duration: whole milliseconds, cut (not rounded).
function formatDuration(frames, rate) {
  if (!rate) return '?';
  const ms = Math.floor(frames / rate) * 1000 + Math.floor((frames % rate) * 1000 / rate);
  const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60, s = Math.floor(ms / 1000) % 60, f = ms % 1000;
  const two = (n) => String(n).padStart(2, '0');
  const tail = two(s) + '.' + String(f).padStart(3, '0');
  return h > 0 ? h + ':' + two(m) + ':' + tail : m + ':' + tail;
}

// The words of the reasons of rejection, by their JSON names (the report
// lists them in the order of these words, as the tool does).
const REJECTION_WORDS = { channels: 'channel count', decoder: 'refused by the decoder', short_payload: 'short payload',
  too_large: 'too large', marker: 'unknown marker' };

// The blocks line of `wdf info`: each block under one kind, the rejected
// ones with why.
function blockKinds(blocks) {
  const reasons = Object.entries(blocks.rejected_by || {});
  const why = reasons.map(([key, n]) => (reasons.length === 1 ? '' : n + ' ') + (REJECTION_WORDS[key] || key)).join(', ');
  const kinds = [[blocks.pack8, '8-bit PACK'], [blocks.pack16, '16-bit PACK'], [blocks.pac2, '16-bit PAC2'],
    [blocks.empty, 'empty'], [blocks.rejected, 'rejected (' + why + ')'], [blocks.truncated, 'truncated']];
  const text = kinds.filter(([n]) => n > 0).map(([n, name]) => n + ' ' + name).join(', ');
  return text || 'none';
}

// The lines of `wdf info` for a report.
function infoText(report) {
  const rate = report.format.rate;
  const gaps = report.gap_bytes === 0 ? ', no gaps)'
    : ', with ' + (report.timeline_frames - report.frames) +
      ' frames of gaps where blocks are skipped; decode --fill-gaps keeps them as silence)';
  return [
    '  format    ' + describeFormat(report.format),
    '  duration  ' + formatDuration(report.frames, rate) + ' (' + report.frames + ' frames, ' +
      report.pcm_bytes + ' bytes of PCM)',
    '  timeline  ' + formatDuration(report.timeline_frames, rate) + ' (' + report.timeline_frames + ' frames' + gaps,
    '  data      ' + report.data_bytes + ' bytes in ' + report.blocks.total + ' blocks; ratio ' +
      (report.data_bytes ? report.pcm_bytes / report.data_bytes : 0).toFixed(2) + ':1',
    '  blocks    ' + blockKinds(report.blocks),
    '  header    ' + (report.header.sizes_agree ? 'sizes agree with the file' : 'sizes disagree with the file (see notes)'),
    '  problems  ' + (report.problem_count === 0 ? 'none' : report.problem_count),
  ].concat(report.note_count > 0 ? ['  notes     ' + report.note_count] : []).join('\n');
}

function baseName(name) {
  const leaf = name.split('/').pop();
  return leaf.replace(/\.[^./]*$/, '') || leaf;
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function setStatus(text) { $('status').textContent = text; }

// ---- The worker ----

function startWorker() {
  // The worker's code is a function of wdf-worker.js, started from a Blob
  // URL: Chromium starts no worker from a file:// URL.
  const source = '(' + wdfWorkerMain.toString() + ')();';
  const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  worker = new Worker(url);
  worker.onmessage = (event) => onWorkerMessage(event.data);
  worker.onerror = (event) => {
    state.workerErrors.push(event.message || 'error');
    setStatus('The decoder stopped: ' + (event.message || 'error') + '. Reload the page.');
  };
}

function request(type, data, progress) {
  const tag = nextTag++;
  return new Promise((resolve, reject) => {
    pending.set(tag, { resolve, reject, progress });
    worker.postMessage(Object.assign({ type, tag }, data));
  });
}

function onWorkerMessage(message) {
  const waiter = message.tag !== undefined ? pending.get(message.tag) : undefined;
  switch (message.type) {
    case 'ready':
      setStatus('Ready. Nothing you drop leaves this machine.');
      resolveReady();
      return;
    case 'fatal':
      state.workerErrors.push(message.message);
      setStatus('The decoder could not start: ' + message.message);
      return;
    case 'report': return onReport(message);
    case 'examining': {
      const entry = fileByKey(message.key);
      if (entry && !entry.report) { entry.examining = message.reached / message.total; renderRow(entry); }
      return;
    }
    case 'wave': return onWave(message);
    case 'progress':
      if (waiter && waiter.progress) waiter.progress(message);
      return;
    case 'failed':
      if (waiter) {
        pending.delete(message.tag);
        waiter.reject(new Error(message.message));
      } else if (message.key !== undefined) {
        const entry = fileByKey(message.key);
        if (entry && !entry.report) entry.report = { status: 'error', error: message.message };
        else if (entry) entry.waveError = message.message;
        if (entry) { renderRow(entry); if (entry === state.selected) renderDetail(); }
      }
      return;
    default:
      if (waiter) { pending.delete(message.tag); waiter.resolve(message); }
  }
}

function fileByKey(key) { return state.files.find((f) => f.key === key); }

// ---- Files ----

function addFiles(list) {
  for (const { file, name } of list) {
    if (/\.wav$/i.test(name)) addSource(file, name); else addWdf(file, name);
  }
  const count = state.files.filter((f) => !f.report).length;
  if (count > 0) setStatus('Reading ' + count + ' file' + (count === 1 ? '' : 's') + '…');
}

function addWdf(file, name) {
  const entry = { key: state.nextKey++, name, file, report: null, wave: null, row: null };
  state.files.push(entry);
  $('files-section').hidden = false;
  renderRow(entry);
  worker.postMessage({ type: 'open', key: entry.key, name, blob: file, bins: WAVE_BINS });
  if (!state.selected) select(entry);
}

function onReport({ key, report, reportMs }) {
  const entry = fileByKey(key);
  if (!entry) return;
  entry.report = report;
  entry.reportMs = reportMs;
  renderRow(entry);
  if (entry === state.selected) renderDetail();
  if (state.files.every((f) => f.report)) setStatus('Ready. ' + state.files.length + ' file' + (state.files.length === 1 ? '' : 's') + ' listed.');
}

function onWave(message) {
  const entry = fileByKey(message.key);
  if (!entry) return;
  entry.wave = message;
  renderRow(entry);
  if (entry === state.selected) {
    drawWave();
    showWaveProgress(entry);
  }
}

function renderRow(entry) {
  if (!entry.row) {
    entry.row = document.createElement('tr');
    entry.row.tabIndex = 0;
    entry.row.addEventListener('click', () => select(entry));
    entry.row.addEventListener('keydown', (e) => { if (e.key === 'Enter') select(entry); });
    $('files').tBodies[0].appendChild(entry.row);
  }
  const row = entry.row;
  row.replaceChildren();
  row.classList.toggle('selected', entry === state.selected);
  row.appendChild(element('td', entry.name, 'name'));
  const r = entry.report;
  if (!r) {
    row.appendChild(element('td', entry.examining ? 'examining ' + Math.floor(100 * entry.examining) + ' %' : 'reading…'));
    row.append(element('td'), element('td'), element('td'));
    return;
  }
  if (r.error) {
    const cell = element('td', r.error, 'error');
    cell.colSpan = 4;
    row.appendChild(cell);
    row.dataset.status = 'error';
    return;
  }
  row.dataset.status = r.status;
  row.appendChild(element('td', describeFormat(r.format)));
  row.appendChild(element('td', formatDuration(r.frames, r.format.rate)));
  row.appendChild(element('td', blockKinds(r.blocks)));
  let problems = r.problem_count === 0 ? 'none' : String(r.problem_count);
  if (entry.wave && !entry.wave.final) problems += ' · decoding ' + Math.floor(100 * entry.wave.done / r.frames) + ' %';
  row.appendChild(element('td', problems, r.problem_count ? 'damaged' : 'ok'));
}

function select(entry) {
  const previous = state.selected;
  if (previous === entry) return;
  state.selected = entry;
  if (previous && previous.row) renderRow(previous);
  renderRow(entry);
  player.load(entry);
  renderDetail();
}

function renderDetail() {
  const entry = state.selected;
  $('detail').hidden = !entry;
  if (!entry) return;
  $('detail-name').textContent = entry.name;
  const r = entry.report;
  const playable = r && !r.error && r.frames > 0 && r.read_bits && r.format.channels <= 2;
  $('play').disabled = !playable;
  $('position').disabled = !playable;
  $('save-wav').disabled = !r || !!r.error;
  $('save-flac').disabled = !r || !!r.error || !playable;
  if (!r) { $('info').textContent = 'reading…'; return; }
  if (r.error) {
    $('info').textContent = entry.name + ': ' + r.error;
  } else {
    $('info').textContent = entry.name + '\n' + infoText(r) + (entry.waveError ? '\n  decode    ' + entry.waveError : '');
  }
  renderFindings($('problems'), $('problems-head'), r.problems || [], r.problem_count || 0, 'problems', r);
  renderFindings($('notes'), $('notes-head'), r.notes || [], r.note_count || 0, 'notes', r);
  player.showPosition();
  drawWave();
  showWaveProgress(entry);
}

function renderFindings(list, head, findings, total, what, report) {
  list.replaceChildren();
  head.hidden = findings.length === 0;
  for (const f of findings) {
    const item = element('li');
    item.appendChild(element('span', typeof f.offset === 'number' ? 'offset ' + f.offset : '', 'offset'));
    item.appendChild(element('span', f.message, 'message'));
    const mark = (report.marks || []).find((m) => m.offset === f.offset);
    if (mark) {
      item.classList.add('seekable', mark.kind);
      item.title = 'Go to ' + formatDuration(mark.frame, report.format.rate);
      item.addEventListener('click', () => player.seek(mark.frame));
    }
    list.appendChild(item);
  }
  if (total > findings.length) list.appendChild(element('li', '… and ' + (total - findings.length) + ' more ' + what));
}

function showWaveProgress(entry) {
  const line = $('wave-progress');
  const r = entry.report;
  const wave = entry.wave;
  const busy = r && !r.error && r.frames > 0 && (!wave || !wave.final) && !entry.waveError;
  line.hidden = !busy;
  if (!busy) return;
  const done = wave ? wave.done : 0;
  line.querySelector('progress').value = done / r.frames;
  line.querySelector('span').textContent = 'decoding ' + formatDuration(done, r.format.rate) + ' of ' +
    formatDuration(r.frames, r.format.rate);
}

// ---- The waveform ----

function drawWave() {
  const started = performance.now();
  const canvas = $('wave');
  const entry = state.selected;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
  const g = canvas.getContext('2d');
  g.fillStyle = '#10151c';
  g.fillRect(0, 0, width, height);
  const r = entry && entry.report;
  if (!r || r.error || !r.frames) return;
  const wave = entry.wave;
  const channels = Math.min(2, r.format.channels);
  const lane = height / channels;
  g.fillStyle = '#1d2733';
  for (let c = 1; c < channels; ++c) g.fillRect(0, Math.round(c * lane), width, 1);
  if (wave) {
    g.fillStyle = '#5fb3ff';
    const bins = wave.bins;
    for (let x = 0; x < width; ++x) {
      const b0 = Math.floor(x * bins / width);
      const b1 = Math.max(b0 + 1, Math.floor((x + 1) * bins / width));
      for (let c = 0; c < channels; ++c) {
        let lo = 32767, hi = -32768;
        for (let b = b0; b < b1 && b < bins; ++b) {
          const i = b * wave.channels + c;
          if (wave.mins[i] < lo) lo = wave.mins[i];
          if (wave.maxs[i] > hi) hi = wave.maxs[i];
        }
        if (lo > hi) continue;  // not decoded yet, or a span without audio
        const middle = lane * c + lane / 2, half = lane / 2 - 1;
        const top = middle - hi / 32768 * half, bottom = middle - lo / 32768 * half;
        g.fillRect(x, top, 1, Math.max(1, bottom - top));
      }
    }
  }
  // Damaged blocks where the audio after them begins.
  for (const mark of r.marks || []) {
    const line = Math.max(2, Math.round(2 * ratio));
    const x = Math.min(width - line, Math.floor(mark.frame / r.frames * width));
    g.fillStyle = mark.kind === 'rejected' ? 'rgba(255, 77, 77, 0.9)' : 'rgba(255, 170, 51, 0.9)';
    g.fillRect(x, 0, line, height);
    g.beginPath();
    g.moveTo(x - 6 * ratio, 0);
    g.lineTo(x + 6 * ratio, 0);
    g.lineTo(x, 9 * ratio);
    g.fill();
  }
  state.lastDrawMs = performance.now() - started;
  player.drawPlayhead();
}

// ---- The player ----

const player = {
  entry: null,
  context: null,
  playing: false,
  position: 0,        // frames, while paused
  startFrame: 0,      // where the current run of playback started
  startTime: null,    // the context's time of startFrame
  nextFrame: 0,       // the first frame not yet asked for
  generation: 0,      // bumped by every seek, pause and load: late chunks of an older one are dropped
  requesting: false,
  nodes: [],
  dragging: false,
  lastStart: null,    // the first samples scheduled after the last start or seek

  info() { return this.entry && this.entry.report; },
  rate() { return this.info().format.rate; },
  frames() { return this.info().frames; },

  load(entry) {
    this.stop();
    this.entry = entry;
    this.position = 0;
    this.lastStart = null;
    this.showPosition();
  },

  current() {
    if (!this.playing || this.startTime === null) return this.position;
    const at = this.startFrame + Math.max(0, this.context.currentTime - this.startTime) * this.rate();
    return Math.min(this.frames(), Math.floor(at));
  },

  stop() {
    this.generation += 1;
    for (const node of this.nodes) { try { node.stop(); } catch (e) { /* not started */ } }
    this.nodes = [];
    this.playing = false;
    $('play').textContent = '▶';
    $('play').setAttribute('aria-label', 'Play');
  },

  async play() {
    const r = this.info();
    if (!r || r.error || !r.frames) return;
    if (!this.context || this.context.sampleRate !== r.format.rate) {
      if (this.context) this.context.close();
      try {
        // At the file's own rate where the browser can; else the browser
        // plays the AudioBuffers, which carry the file's rate, resampled.
        this.context = new AudioContext({ sampleRate: r.format.rate });
      } catch (e) {
        this.context = new AudioContext();
      }
    }
    await this.context.resume();
    if (this.position >= r.frames) this.position = 0;
    this.start(this.position);
    $('play').textContent = '❚❚';
    $('play').setAttribute('aria-label', 'Pause');
    requestAnimationFrame(() => this.tick());
  },

  start(frame) {
    this.stop();
    this.playing = true;
    this.startFrame = frame;
    this.nextFrame = frame;
    this.startTime = null;
    this.position = frame;
    this.schedule();
  },

  pause() {
    const at = this.current();
    this.stop();
    this.position = at;
    this.showPosition();
  },

  toggle() { if (this.playing) this.pause(); else this.play(); },

  seek(frame) {
    const r = this.info();
    if (!r || !r.frames) return;
    frame = Math.max(0, Math.min(r.frames, Math.round(frame)));
    if (this.playing) {
      this.start(frame);
      $('play').textContent = '❚❚';
    } else {
      this.position = frame;
    }
    this.showPosition();
  },

  ahead() {
    if (this.startTime === null) return 0;
    return this.startTime + (this.nextFrame - this.startFrame) / this.rate() - this.context.currentTime;
  },

  async schedule() {
    if (this.requesting) return;
    this.requesting = true;
    const generation = this.generation;
    const entry = this.entry;
    try {
      while (this.playing && generation === this.generation && this.nextFrame < this.frames() &&
             this.ahead() < AHEAD_SECONDS) {
        const seconds = this.nextFrame === this.startFrame ? FIRST_CHUNK_SECONDS : CHUNK_SECONDS;
        const want = Math.max(1, Math.min(this.frames() - this.nextFrame, Math.round(seconds * this.rate())));
        const chunk = await request('chunk', { key: entry.key, frame: this.nextFrame, frames: want });
        if (generation !== this.generation || !this.playing) break;
        if (chunk.frames === 0) { this.nextFrame = this.frames(); break; }
        const buffer = this.context.createBuffer(chunk.channels.length, chunk.frames, this.rate());
        chunk.channels.forEach((samples, c) => buffer.copyToChannel(samples, c));
        if (this.startTime === null) this.startTime = this.context.currentTime + 0.05;
        const node = this.context.createBufferSource();
        node.buffer = buffer;
        node.connect(this.context.destination);
        node.start(Math.max(this.context.currentTime, this.startTime + (chunk.frame - this.startFrame) / this.rate()));
        node.onended = () => { this.nodes = this.nodes.filter((n) => n !== node); };
        this.nodes.push(node);
        if (chunk.frame === this.startFrame) {
          this.lastStart = { frame: chunk.frame, samples: chunk.channels.map((s) => Array.from(s.subarray(0, 64))) };
        }
        this.nextFrame = chunk.frame + chunk.frames;
      }
    } catch (error) {
      setStatus(entry.name + ': ' + error.message);
      this.stop();
    } finally {
      this.requesting = false;
    }
  },

  tick() {
    if (!this.playing) return;
    if (this.current() >= this.frames() && this.nextFrame >= this.frames()) {
      this.stop();
      this.position = this.frames();
    } else {
      this.schedule();
      requestAnimationFrame(() => this.tick());
    }
    this.showPosition();
  },

  showPosition() {
    const r = this.info();
    const frames = r && !r.error ? r.frames : 0;
    const rate = r && !r.error ? r.format.rate : 0;
    const at = this.current();
    const slider = $('position');
    slider.max = String(frames);
    if (!this.dragging) slider.value = String(at);
    $('time').textContent = formatDuration(this.dragging ? Number(slider.value) : at, rate) + ' / ' + formatDuration(frames, rate);
    this.drawPlayhead();
  },

  drawPlayhead() {
    const canvas = $('playhead');
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, width, height);
    const r = this.info();
    if (!r || r.error || !r.frames) return;
    const x = Math.floor(this.current() / r.frames * width);
    g.fillStyle = '#ffffff';
    g.fillRect(Math.min(width - 1, x), 0, Math.max(1, Math.round(ratio)), height);
  },
};

// ---- Saving ----

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  state.downloads.push({ name, bytes: blob.size });
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

async function save(entry, format) {
  const r = entry.report;
  if (!r || r.error) return;
  const name = baseName(entry.name) + '.' + format;
  setStatus('Saving ' + name + '…');
  try {
    const result = await request('save', { key: entry.key, format }, (p) =>
      setStatus('Saving ' + name + ': ' + Math.floor(100 * p.done / Math.max(1, p.total)) + ' %'));
    download(result.blob, name);
    setStatus('Saved ' + name + ' (' + result.blob.size + ' bytes)' + (r.problem_count ? '; the file is damaged: what decodes is in it.' : '.'));
  } catch (error) {
    setStatus(name + ': ' + error.message);
  }
}

async function saveAll(format) {
  for (const entry of state.files) {
    if (entry.report && !entry.report.error && (format === 'wav' || entry.report.read_bits)) await save(entry, format);
  }
  state.savedAll += 1;
}

// ---- Encoding ----

const LEVELS = [['0', 'standard (0)'], ['1', 'search 1: look-ahead'], ['2', 'search 2'], ['3', 'search 3'], ['4', 'search 4: smallest error']];

function addSource(file, name) {
  const source = { name, file, row: document.createElement('tr'), format: null, result: null };
  state.sources.push(source);
  $('encode-section').hidden = false;
  $('sources').tBodies[0].appendChild(source.row);
  const level = document.createElement('select');
  for (const [value, label] of LEVELS) {
    const option = element('option', label);
    option.value = value;
    level.appendChild(option);
  }
  const button = element('button', 'Encode');
  button.type = 'button';
  const result = element('td', '', 'result');
  const formatCell = element('td', 'reading…');
  source.row.append(element('td', name, 'name'), formatCell, (() => { const td = element('td'); td.appendChild(level); return td; })(),
    (() => { const td = element('td'); td.appendChild(button); return td; })(), result);
  source.level = level;
  source.button = button;
  source.resultCell = result;
  request('wav-probe', { blob: file }).then(({ format }) => {
    source.format = format;
    formatCell.textContent = format.error ? format.error : describeFormat(format) + ', ' + formatDuration(format.frames, format.rate);
    formatCell.className = format.error ? 'error' : '';
    button.disabled = !!format.error;
  });
  button.addEventListener('click', () => encode(source));
}

async function encode(source) {
  const level = Number(source.level.value);
  const name = baseName(source.name) + '.wdf';
  source.button.disabled = true;
  source.resultCell.replaceChildren(element('span', 'encoding…'));
  try {
    const out = await request('encode', { blob: source.file, level, name }, (p) => {
      source.resultCell.firstChild.textContent = p.stage + ' ' + Math.floor(100 * p.done / Math.max(1, p.total)) + ' %';
    });
    source.result = out;
    const c = out.compare;
    const full = c.bits === 8 ? 128 : 32768;
    const lines = [name + ' against ' + source.name + ' (' + describeFormat(c) + ')',
      '  compared    ' + c.frames + ' frames (' + formatDuration(c.frames, c.rate) + ')'];
    if (c.noise === 0) lines.push('  SNR         inf (identical)');
    else if (c.signal === 0) lines.push('  SNR         n/a (the original is silent)');
    else lines.push('  SNR         ' + (10 * Math.log10(c.signal / c.noise)).toFixed(2) + ' dB');
    lines.push('  peak error  ' + c.peak + ' of ' + full + (c.peak > 0 ? ' (' + (20 * Math.log10(c.peak / full)).toFixed(1) + ' dBFS)' : ''));
    if (c.extra > 0) lines.push('  padding     ' + c.extra + ' frame(s) at the end of the WDF file beyond the original');
    if (c.missing > 0) lines.push('  missing     ' + c.missing + ' frame(s) of the original are not in the WDF file');
    source.compareText = lines.join('\n');
    const summary = element('p', name + ': ' + out.blob.size + ' bytes, ' + out.report.blocks.total + ' blocks, level ' + level +
      (out.padding ? '; ' + out.padding + ' frame(s) of padding repeat the last frame' : ''));
    const figures = element('pre', source.compareText, 'compare');
    const saveButton = element('button', 'Save WDF');
    saveButton.type = 'button';
    saveButton.addEventListener('click', () => download(out.blob, name));
    const openButton = element('button', 'Add to the files');
    openButton.type = 'button';
    openButton.addEventListener('click', () => addWdf(new File([out.blob], name), name));
    source.resultCell.replaceChildren(summary, figures, saveButton, openButton);
  } catch (error) {
    source.resultCell.replaceChildren(element('span', error.message, 'error'));
  } finally {
    source.button.disabled = false;
  }
}

// ---- Dropping and picking ----

// Files of a drop, folders walked where the browser gives their entries.
// The drop's own File objects serve the files dropped as such; the items
// and files are read before the first await, after which they are gone.
async function filesFromDrop(transfer) {
  const entries = [...transfer.items].filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry && item.webkitGetAsEntry()).filter(Boolean);
  const folders = entries.filter((entry) => entry.isDirectory);
  const folderNames = new Set(folders.map((entry) => entry.name));
  const out = [...transfer.files].filter((file) => !folderNames.has(file.name)).map((file) => ({ file, name: file.name }));
  const walk = async (entry) => {
    if (entry.isFile) {
      const file = await new Promise((resolve) => entry.file(resolve, () => resolve(null)));
      if (file) out.push({ file, name: entry.fullPath.replace(/^\//, '') });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      const children = [];
      for (;;) {
        const batch = await new Promise((resolve) => reader.readEntries(resolve, () => resolve([])));
        if (batch.length === 0) break;
        children.push(...batch);
      }
      children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      for (const child of children) await walk(child);
    }
  };
  for (const folder of folders) await walk(folder);
  return out;
}

function picked(input) {
  const list = [...input.files].map((file) => ({ file, name: file.webkitRelativePath || file.name }));
  // A folder's files come in no particular order.
  if (list.some((f) => f.file.webkitRelativePath)) list.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  input.value = '';
  addFiles(list);
}

function setUp() {
  startWorker();
  const zone = $('drop');
  document.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
  document.addEventListener('dragleave', (e) => { if (!e.relatedTarget) zone.classList.remove('over'); });
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    addFiles(await filesFromDrop(e.dataTransfer));
  });
  $('pick-files').addEventListener('change', (e) => picked(e.target));
  $('pick-folder').addEventListener('change', (e) => picked(e.target));
  $('play').addEventListener('click', () => player.toggle());
  const slider = $('position');
  slider.addEventListener('input', () => { player.dragging = true; player.showPosition(); });
  slider.addEventListener('change', () => { player.dragging = false; player.seek(Number(slider.value)); });
  $('wave').addEventListener('click', (e) => {
    const r = player.info();
    if (!r || !r.frames) return;
    const box = e.target.getBoundingClientRect();
    player.seek((e.clientX - box.left) / box.width * r.frames);
  });
  $('save-wav').addEventListener('click', () => save(state.selected, 'wav'));
  $('save-flac').addEventListener('click', () => save(state.selected, 'flac'));
  $('save-all-wav').addEventListener('click', () => saveAll('wav'));
  $('save-all-flac').addEventListener('click', () => saveAll('flac'));
  window.addEventListener('resize', () => drawWave());
}

// For scripts that drive the page (its tests among them).
window.wdfPage = {
  ready,
  state,
  player,
  select: (key) => select(fileByKey(key)),
  // The file's own PCM from frame on, as libwdf's wdf_read_pcm() gives it.
  pcm: (key, frame, frames) => request('pcm', { key, frame, frames }),
  bench: (key, passes) => request('bench', { key, passes }),
  infoText,
  drawWave,
};

setUp();
