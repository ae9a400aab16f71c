// The worker: libwdf in WebAssembly and every long piece of work, so that
// the page never waits on a file. Files are read where they lie, through
// FileReaderSync, a window at a time; nothing holds a whole file's audio.
// Long work (the waveform, saves, encodes) goes in steps, one task each,
// so that the page's requests for audio to play are answered between them.

const STEP_FRAMES = 1 << 16;          // frames per read of the long work
const SOURCE_WINDOW = 16 << 20;       // bytes read from a File at once (FileReaderSync costs per call)
const WINDOW_ALIGN = 1 << 20;         // windows start at multiples of this
const BLOB_BATCH = 32 << 20;          // bytes gathered before they join the Blob
const PROGRESS_MS = 100;

let M = null;                         // the module, once compiled
const waiting = [];                   // messages that came before it
const sources = new Map();            // stream id -> {blob, windows}
const sinks = new Map();              // stream id -> sink
const files = new Map();              // the page's key -> {blob, play handle}
const jobs = [];
let nextStream = 1;

createWdfModule({
  wdfSourceRead: (id, offset, pointer, bytes) => sourceRead(id, offset, pointer, bytes),
  wdfSinkWrite: (id, offset, pointer, bytes) => sinkWrite(id, offset, pointer, bytes),
}).then((module) => {
  M = module;
  postMessage({ type: 'ready' });
  for (const data of waiting.splice(0)) handle(data);
}, (error) => postMessage({ type: 'fatal', message: String(error) }));

self.onmessage = (event) => {
  if (M) handle(event.data); else waiting.push(event.data);
};

// ---- Streams: Files and Blobs read, recordings gathered ----

function newSource(blob) {
  const id = nextStream++;
  sources.set(id, { blob, windows: [] });
  return id;
}

// A source keeps the last two windows it read (a read and the report's
// look at the block headers run at two places of a file), each starting
// at a multiple of WINDOW_ALIGN.
function sourceRead(id, offset, pointer, bytes) {
  const source = sources.get(id);
  if (!source) return -1;
  try {
    let window = source.windows.find((w) => offset >= w.start && offset < w.start + w.bytes.length);
    if (!window) {
      const start = offset - offset % WINDOW_ALIGN;
      const to = Math.min(source.blob.size, start + SOURCE_WINDOW);
      window = { start, bytes: new Uint8Array(new FileReaderSync().readAsArrayBuffer(source.blob.slice(start, to))) };
      source.windows = [window, source.windows[0]].filter(Boolean);
      if (window.bytes.length === 0) return 0;
    } else if (window !== source.windows[0]) {
      source.windows.reverse();
    }
    const from = offset - window.start;
    const part = window.bytes.subarray(from, from + Math.min(bytes, window.bytes.length - from));
    M.HEAPU8.set(part, pointer);
    return part.length;
  } catch (error) {
    return -1;  // the file changed or went away: libwdf reports the failure
  }
}

// A recording: its first bytes stay open to the header rewrite; the rest
// goes into a Blob in batches.
const SINK_HEAD = 1 << 16;
function newSink() {
  const id = nextStream++;
  sinks.set(id, { head: new Uint8Array(SINK_HEAD), size: 0, batch: [], batchBytes: 0, blob: new Blob([]) });
  return id;
}

function sinkWrite(id, offset, pointer, bytes) {
  const sink = sinks.get(id);
  if (!sink || offset > sink.size) return -1;  // a recording has no gaps
  let done = 0;
  if (offset < SINK_HEAD) {
    // The head takes rewrites (the header, at the close).
    done = Math.min(bytes, SINK_HEAD - offset);
    sink.head.set(M.HEAPU8.subarray(pointer, pointer + done), offset);
    sink.size = Math.max(sink.size, offset + done);
    if (done === bytes) return bytes;
  }
  // Past the head, only appends: a rewrite there answers what it took.
  if (offset + done !== sink.size) return done > 0 ? done : -1;
  sink.batch.push(M.HEAPU8.slice(pointer + done, pointer + bytes));
  sink.batchBytes += bytes - done;
  sink.size += bytes - done;
  if (sink.batchBytes >= BLOB_BATCH) flushSink(sink);
  return bytes;
}

function flushSink(sink) {
  sink.blob = new Blob([sink.blob, ...sink.batch]);
  sink.batch = [];
  sink.batchBytes = 0;
}

function sinkBlob(id, type) {
  const sink = sinks.get(id);
  flushSink(sink);
  sinks.delete(id);
  return new Blob([sink.head.subarray(0, Math.min(sink.size, SINK_HEAD)), sink.blob], { type });
}

// Gathers parts of an output into a Blob without holding them all.
class BlobBuilder {
  constructor() { this.blob = new Blob([]); this.parts = []; this.bytes = 0; }
  add(bytes) {
    if (bytes.length === 0) return;
    this.parts.push(bytes);
    this.bytes += bytes.length;
    if (this.bytes >= BLOB_BATCH) this.flush();
  }
  flush() { this.blob = new Blob([this.blob, ...this.parts]); this.parts = []; this.bytes = 0; }
  done(head, type) { this.flush(); return new Blob([head, this.blob], { type }); }
}

// ---- Handles ----

function text(pointer) { return pointer ? M.UTF8ToString(pointer) : ''; }

// A handle on the blob, open for reading, with its stream; or {error,
// report}: the cause, and the error line of wdf info.
function openFile(blob) {
  const id = newSource(blob);
  const file = M._wdfweb_open(id, blob.size);
  if (!file || M._wdfweb_last_error(file) !== 0) {
    const error = file ? text(M._wdfweb_last_message(file)) : 'not enough memory to open it';
    const pointer = M._wdfweb_open_error_report(file);
    const json = text(pointer);
    if (pointer) M._free(pointer);
    if (file) M._wdfweb_delete(file);
    sources.delete(id);
    return { error, report: json ? JSON.parse(json) : { status: 'error', error } };
  }
  return { file, id };
}

// A report under the file's name, first as in wdf info's line. A name
// from the browser is a string of Unicode, so it never needs the tool's
// hex spelling.
function named(name, report) { return { file: name, file_hex: null, ...report }; }

function closeFile(open) {
  if (!open || !open.file) return;
  M._wdfweb_close(open.file);
  M._wdfweb_delete(open.file);
  sources.delete(open.id);
  open.file = 0;
}

function lastMessage(file) { return text(M._wdfweb_last_message(file)); }

// wdf info's report of an open file, a few thousand blocks a step, with
// progress for the page (the generator's value is the report).
const REPORT_STEP_BLOCKS = 20000;
function* reportSteps(open, blob, progress) {
  const task = M._wdfweb_report_begin(open.file, open.id, blob.size);
  if (!task) return { error: 'not enough memory to examine it' };
  try {
    let lastPost = performance.now();
    while (M._wdfweb_report_step(task, REPORT_STEP_BLOCKS) === 0) {
      if (progress && performance.now() - lastPost >= PROGRESS_MS) {
        lastPost = performance.now();
        progress(M._wdfweb_report_reached(task));
      }
      yield;
    }
    const pointer = M._wdfweb_report_finish(task);
    const json = text(pointer);
    if (pointer) M._free(pointer);
    if (!json) return { status: 'error', error: 'not enough memory to examine it' };
    return JSON.parse(json);
  } finally {
    M._wdfweb_report_delete(task);
  }
}

function report(open, blob) {
  const steps = reportSteps(open, blob, null);
  for (;;) {
    const { done, value } = steps.next();
    if (done) return value;
  }
}

// A buffer in the module's memory, grown as needed.
const buffers = {};
function buffer(name, bytes) {
  const b = buffers[name];
  if (b && b.bytes >= bytes) return b.pointer;
  if (b) M._free(b.pointer);
  const pointer = M._malloc(bytes);
  if (!pointer) throw new Error('not enough memory');
  buffers[name] = { pointer, bytes };
  return pointer;
}

// ---- Messages ----

function handle(data) {
  try {
    switch (data.type) {
      case 'open': return openMessage(data);
      case 'chunk': return chunkMessage(data);
      case 'pcm': return pcmMessage(data);
      case 'save': return startJob(saveJob(data));
      case 'wav-probe': return postMessage({ type: 'wav-probe', tag: data.tag, format: readWavFormat(data.blob) });
      case 'encode': return startJob(encodeJob(data));
      case 'bench': return startJob(benchJob(data));
      case 'cancel': return cancelJobs(data.tag);
      case 'forget': return forget(data.key);
      default: return undefined;
    }
  } catch (error) {
    postMessage({ type: 'failed', tag: data.tag, key: data.key, message: String(error && error.message || error) });
    return undefined;
  }
}

function openMessage({ key, name, blob, bins }) {
  const open = openFile(blob);
  if (open.error) { postMessage({ type: 'report', key, report: named(name, open.report) }); return; }
  startJob(tagged((function* () {
    let kept = false;
    try {
      const started = performance.now();
      const result = named(name, yield* reportSteps(open, blob, (reached) => postMessage({ type: 'examining', key, reached, total: blob.size })));
      const reportMs = performance.now() - started;
      // The handle goes on to serve the player: its blocks are walked, so a
      // seek anywhere costs no walk. Its windows go until it reads again.
      kept = !result.error;
      sources.get(open.id).windows = [];
      files.set(key, { blob, play: kept ? open : null, report: result });
      postMessage({ type: 'report', key, report: result, reportMs });
    } finally {
      if (!kept) closeFile(open);
    }
    const result = files.get(key).report;
    if (!result.error && result.frames > 0 && result.read_bits && result.format.channels <= 2) {
      startJob(waveJob(key, blob, result, bins));
    }
  })(), key, key));
}

// The handle that serves the player's and the page's reads of a file.
function playHandle(key) {
  const entry = files.get(key);
  if (!entry) throw new Error('no such file');
  if (!entry.play) {
    const open = openFile(entry.blob);
    if (open.error) throw new Error(open.error);
    entry.play = open;
  }
  return entry;
}

// The play handle at frame: a seek only where the last read did not end
// (playback asks for the chunks one after the other).
function seekPlay(entry, frame) {
  const file = entry.play.file;
  if (entry.playAt !== frame) {
    entry.playAt = -1;
    if (M._wdfweb_seek(file, frame) < 0) throw new Error(lastMessage(file));
  }
  return file;
}

// Decoded audio as float channels, for the player: frames from frame on.
function chunkMessage({ key, tag, frame, frames }) {
  const entry = playHandle(key);
  const { channels } = entry.report.format;
  const file = seekPlay(entry, frame);
  const pointer = buffer('chunk', frames * channels * 4);
  const got = Math.max(0, M._wdfweb_read_float(file, pointer, frames));
  entry.playAt = frame + got;
  const all = M.HEAPF32.subarray(pointer >> 2, (pointer >> 2) + got * channels);
  const out = [];
  for (let c = 0; c < channels; ++c) {
    const samples = new Float32Array(got);
    for (let i = 0, j = c; i < got; ++i, j += channels) samples[i] = all[j];
    out.push(samples);
  }
  postMessage({ type: 'chunk', key, tag, frame, frames: got, channels: out }, out.map((s) => s.buffer));
}

// The file's own PCM, as wdf_read_pcm() gives it.
function pcmMessage({ key, tag, frame, frames }) {
  const entry = playHandle(key);
  const { channels } = entry.report.format;
  const frameBytes = channels * entry.report.read_bits / 8;
  const file = seekPlay(entry, frame);
  const pointer = buffer('pcm', Math.max(1, frames * frameBytes));
  const got = Math.max(0, M._wdfweb_read_pcm(file, pointer, frames));
  entry.playAt = frame + got;
  const pcm = M.HEAPU8.slice(pointer, pointer + got * frameBytes);
  postMessage({ type: 'pcm', key, tag, frame, frames: got, pcm }, [pcm.buffer]);
}

function forget(key) {
  const entry = files.get(key);
  if (entry) closeFile(entry.play);
  files.delete(key);
  cancelJobs(key);
}

// ---- Jobs: generators that yield after each step ----

let pumping = false;
const channel = new MessageChannel();
channel.port1.onmessage = pump;

function startJob(generator) {
  jobs.push(generator);
  if (!pumping) { pumping = true; channel.port2.postMessage(0); }
}

function cancelJobs(tag) {
  for (const job of jobs) if (job.tag === tag || job.key === tag) job.cancelled = true;
}

function pump() {
  const job = jobs.shift();
  if (!job) { pumping = false; return; }
  let done = true;
  try {
    done = job.cancelled ? (job.return(), true) : job.next().done;
  } catch (error) {
    postMessage({ type: 'failed', tag: job.tag, key: job.key, message: String(error && error.message || error) });
  }
  if (!done) jobs.push(job);  // the jobs take turns
  channel.port2.postMessage(0);
}

function tagged(generator, tag, key) { generator.tag = tag; generator.key = key; return generator; }

// The waveform: bins columns of min and max per channel, from a decode of
// the whole file, with progress as it goes.
function waveJob(key, blob, info, bins) {
  return tagged((function* () {
    const open = openFile(blob);
    if (open.error) { postMessage({ type: 'failed', key, message: open.error }); return; }
    const channels = info.format.channels;
    const count = Math.max(1, Math.min(bins, info.frames));
    const scan = M._wdfweb_wave_new(open.file, channels, info.frames, count, STEP_FRAMES);
    if (!scan) { closeFile(open); postMessage({ type: 'failed', key, message: 'not enough memory for the waveform' }); return; }
    const started = performance.now();
    let busy = 0, done = 0, lastPost = started;
    const columns = () => {
      const cells = count * channels;
      return {
        mins: M.HEAP16.slice(M._wdfweb_wave_mins(scan) >> 1, (M._wdfweb_wave_mins(scan) >> 1) + cells),
        maxs: M.HEAP16.slice(M._wdfweb_wave_maxs(scan) >> 1, (M._wdfweb_wave_maxs(scan) >> 1) + cells),
      };
    };
    try {
      for (;;) {
        const t0 = performance.now();
        const got = M._wdfweb_wave_step(scan);
        busy += performance.now() - t0;
        if (got < 0) { postMessage({ type: 'failed', key, message: lastMessage(open.file) }); break; }
        if (got === 0) break;
        done += got;
        const now = performance.now();
        if (now - lastPost >= PROGRESS_MS) {
          lastPost = now;
          const { mins, maxs } = columns();
          postMessage({ type: 'wave', key, done, bins: count, channels, mins, maxs, final: false }, [mins.buffer, maxs.buffer]);
        }
        yield;
      }
      const { mins, maxs } = columns();
      postMessage({ type: 'wave', key, done, bins: count, channels, mins, maxs, final: true,
        decodeMs: busy, wallMs: performance.now() - started }, [mins.buffer, maxs.buffer]);
    } finally {
      M._wdfweb_wave_delete(scan);
      closeFile(open);
    }
  })(), key, key);
}

// A WAV or FLAC copy of a file's audio.
function saveJob({ key, tag, format }) {
  return tagged((function* () {
    const entry = files.get(key);
    if (!entry) throw new Error('no such file');
    const info = entry.report;
    const open = openFile(entry.blob);
    if (open.error) throw new Error(open.error);
    try {
      const channels = info.format.channels, bits = info.read_bits, rate = info.format.rate;
      const frameBytes = channels * bits / 8;
      const out = new BlobBuilder();
      const flac = format === 'flac' ? new FlacEncoder(channels, rate, bits) : null;
      const pointer = buffer('save', STEP_FRAMES * frameBytes);
      let done = 0, lastPost = 0;
      for (;;) {
        const got = M._wdfweb_read_pcm(open.file, pointer, STEP_FRAMES);
        if (got < 0) throw new Error(lastMessage(open.file));
        if (got === 0) break;
        const pcm = M.HEAPU8.slice(pointer, pointer + got * frameBytes);
        out.add(flac ? flac.encode(pcm) : pcm);
        done += got;
        if (performance.now() - lastPost >= PROGRESS_MS) {
          lastPost = performance.now();
          postMessage({ type: 'progress', tag, key, done, total: info.frames });
        }
        yield;
      }
      let blob;
      if (flac) {
        out.add(flac.finish());
        blob = out.done(flac.header(), 'audio/flac');
      } else {
        blob = out.done(wavHeader(channels, rate, bits, done * frameBytes), 'audio/wav');
      }
      postMessage({ type: 'saved', tag, key, blob, frames: done });
    } finally {
      closeFile(open);
    }
  })(), tag, key);
}

// A WDF file recorded from a WAV file by libwdf, then measured against it
// as `wdf compare` measures: SNR and peak error over the frames of the
// source, the padding frames left out.
function encodeJob({ tag, blob, level, name }) {
  return tagged((function* () {
    const wav = readWavFormat(blob);
    if (wav.error) throw new Error(wav.error);
    const { channels, rate, bits } = wav;
    const frameBytes = channels * bits / 8;
    const reader = new FileReaderSync();
    const readPcm = (frame, frames) => new Uint8Array(reader.readAsArrayBuffer(
      blob.slice(wav.dataOffset + frame * frameBytes, wav.dataOffset + (frame + frames) * frameBytes)));
    const sink = newSink();
    const file = M._wdfweb_create(sink, rate, channels, bits, level);
    if (!file) throw new Error('not enough memory to encode');
    if (M._wdfweb_last_error(file) !== 0) {
      const message = lastMessage(file);
      M._wdfweb_delete(file);
      sinks.delete(sink);
      throw new Error(message);
    }
    const pointer = buffer('encode', STEP_FRAMES * frameBytes);
    const started = performance.now();
    let done = 0, lastPost = 0;
    let padding = 0;
    try {
      while (done < wav.frames) {
        const frames = Math.min(STEP_FRAMES, wav.frames - done);
        const pcm = readPcm(done, frames);
        M.HEAPU8.set(pcm, pointer);
        if (M._wdfweb_write_pcm(file, pointer, frames) < 0) throw new Error(lastMessage(file));
        done += frames;
        if (performance.now() - lastPost >= PROGRESS_MS) {
          lastPost = performance.now();
          postMessage({ type: 'progress', tag, done, total: wav.frames, stage: 'encoding' });
        }
        yield;
      }
      padding = M._wdfweb_close(file);
      if (padding < 0) throw new Error(lastMessage(file));
    } finally {
      M._wdfweb_delete(file);
    }
    const encodeMs = performance.now() - started;
    const wdf = sinkBlob(sink, 'audio/x-wdf');

    // The comparison reads the new file back through libwdf.
    const open = openFile(wdf);
    if (open.error) throw new Error(open.error);
    const info = report(open, wdf);
    let signal = 0, noise = 0, peak = 0, compared = 0, extra = 0;
    try {
      const out = buffer('compare', STEP_FRAMES * frameBytes);
      let position = 0;
      for (;;) {
        const got = M._wdfweb_read_pcm(open.file, out, STEP_FRAMES);
        if (got < 0) throw new Error(lastMessage(open.file));
        if (got === 0) break;
        const decoded = M.HEAPU8.subarray(out, out + got * frameBytes);
        const take = Math.max(0, Math.min(got, wav.frames - position));
        const source = readPcm(position, take);
        const samples = take * channels;
        if (bits === 8) {
          for (let k = 0; k < samples; ++k) {
            const x = source[k] - 128, e = decoded[k] - 128 - x;
            signal += x * x; noise += e * e;
            if (Math.abs(e) > peak) peak = Math.abs(e);
          }
        } else {
          const xs = new Int16Array(source.buffer, source.byteOffset, samples);
          const ds = new Int16Array(M.HEAPU8.buffer, out, samples);
          for (let k = 0; k < samples; ++k) {
            const x = xs[k], e = ds[k] - x;
            signal += x * x; noise += e * e;
            if (Math.abs(e) > peak) peak = Math.abs(e);
          }
        }
        compared += take;
        extra += got - take;
        position += got;
        postMessage({ type: 'progress', tag, done: position, total: info.frames, stage: 'comparing' });
        yield;
      }
    } finally {
      closeFile(open);
    }
    postMessage({
      type: 'encoded', tag, name, blob: wdf, report: info, padding, encodeMs,
      compare: { bits, channels, rate, frames: compared, signal, noise, peak, extra, missing: wav.frames - compared },
    });
  })(), tag, tag);
}

// Decode speed: the whole file through wdf_read_pcm, as fast as it goes
// (steps of a second's worth of audio or more, timed without the pauses).
function benchJob({ key, tag, passes }) {
  return tagged((function* () {
    const entry = files.get(key);
    const info = entry.report;
    const frameBytes = info.format.channels * info.read_bits / 8;
    const frames = 1 << 18;
    const pointer = buffer('bench', frames * frameBytes);
    const times = [];
    for (let pass = 0; pass < passes; ++pass) {
      const open = openFile(entry.blob);
      const started = performance.now();
      let busy = 0, total = 0;
      for (;;) {
        const t0 = performance.now();
        const got = M._wdfweb_read_pcm(open.file, pointer, frames);
        busy += performance.now() - t0;
        if (got <= 0) break;
        total += got;
        yield;
      }
      closeFile(open);
      times.push({ ms: busy, wallMs: performance.now() - started, frames: total });
    }
    postMessage({ type: 'bench', tag, key, times, pcmBytesPerFrame: frameBytes });
  })(), tag, key);
}
