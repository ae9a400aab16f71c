// FLAC: the page's own small encoder for lossless copies of the decoded
// audio. Blocks of 4096 frames; per channel a constant, verbatim or fixed
// linear predictor (orders 0 to 4) subframe with partitioned Rice codes;
// stereo as left/right, left/side, right/side or mid/side, whichever codes
// smallest. The STREAMINFO block carries the MD5 of the samples, so any
// decoder can check the copy. 8-bit audio becomes signed 8-bit samples.

const FLAC_BLOCK_FRAMES = 4096;
const FLAC_MAX_RICE = 14;         // 15 would be the escape code
const FLAC_MAX_PARTITION_ORDER = 8;

function flacCrcTable(poly, bits) {
  const table = new Uint16Array(256);
  const top = 1 << (bits - 1), mask = (1 << bits) - 1;
  for (let i = 0; i < 256; ++i) {
    let c = i << (bits - 8);
    for (let k = 0; k < 8; ++k) c = (c & top ? (c << 1) ^ poly : c << 1) & mask;
    table[i] = c;
  }
  return table;
}
const FLAC_CRC8 = flacCrcTable(0x07, 8);
const FLAC_CRC16 = flacCrcTable(0x8005, 16);

class FlacBitWriter {
  constructor(capacity) {
    this.bytes = new Uint8Array(capacity);
    this.length = 0;
    this.acc = 0;   // fewer than 8 bits wait here
    this.bits = 0;
  }
  ensure(more) {
    if (this.length + more <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(this.bytes.length * 2, this.length + more));
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
  }
  // value's low count bits, count up to 24.
  write(value, count) {
    if (count === 0) return;
    this.acc = (this.acc << count) | (value & ((1 << count) - 1));
    this.bits += count;
    this.ensure(4);
    while (this.bits >= 8) {
      this.bits -= 8;
      this.bytes[this.length++] = (this.acc >>> this.bits) & 0xFF;
    }
    this.acc &= (1 << this.bits) - 1;
  }
  writeZeros(count) {
    while (count > 24) { this.write(0, 24); count -= 24; }
    this.write(0, count);
  }
  alignToByte() { if (this.bits > 0) this.write(0, 8 - this.bits); }
}

// MD5 (RFC 1321) over a stream of bytes.
class Md5 {
  constructor() {
    this.state = new Int32Array([0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476]);
    this.block = new Uint8Array(64);
    this.words = new Int32Array(16);
    this.fill = 0;
    this.total = 0;
  }
  update(bytes) {
    let at = 0;
    this.total += bytes.length;
    while (at < bytes.length) {
      const take = Math.min(64 - this.fill, bytes.length - at);
      this.block.set(bytes.subarray(at, at + take), this.fill);
      this.fill += take;
      at += take;
      if (this.fill === 64) { this.compress(); this.fill = 0; }
    }
  }
  compress() {
    const w = this.words, b = this.block;
    for (let i = 0; i < 16; ++i) w[i] = b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) | (b[4 * i + 3] << 24);
    let [a, bb, c, d] = this.state;
    for (let i = 0; i < 64; ++i) {
      let f, g;
      if (i < 16) { f = (bb & c) | (~bb & d); g = i; }
      else if (i < 32) { f = (d & bb) | (~d & c); g = (5 * i + 1) & 15; }
      else if (i < 48) { f = bb ^ c ^ d; g = (3 * i + 5) & 15; }
      else { f = c ^ (bb | ~d); g = (7 * i) & 15; }
      const t = d;
      d = c;
      c = bb;
      const x = (a + f + MD5_K[i] + w[g]) | 0;
      bb = (bb + ((x << MD5_S[i]) | (x >>> (32 - MD5_S[i])))) | 0;
      a = t;
    }
    const s = this.state;
    s[0] += a; s[1] += bb; s[2] += c; s[3] += d;
  }
  digest() {
    const bitsLow = (this.total * 8) >>> 0, bitsHigh = Math.floor(this.total / 0x20000000) >>> 0;
    const pad = new Uint8Array(((this.fill < 56 ? 56 : 120) - this.fill) + 8);
    pad[0] = 0x80;
    const view = new DataView(pad.buffer);
    view.setUint32(pad.length - 8, bitsLow, true);
    view.setUint32(pad.length - 4, bitsHigh, true);
    const total = this.total;
    this.update(pad);
    this.total = total;
    const out = new Uint8Array(16);
    const outView = new DataView(out.buffer);
    for (let i = 0; i < 4; ++i) outView.setInt32(4 * i, this.state[i], true);
    return out;
  }
}
const MD5_S = [7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
  5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
  6, 10, 15, 21];
const MD5_K = new Int32Array(64).map((_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 0x100000000) | 0);

// Residuals of the fixed predictor of order (0 to 4) for x[order..n).
function flacFixedResidual(x, n, order, out) {
  for (let i = order; i < n; ++i) {
    switch (order) {
      case 0: out[i] = x[i]; break;
      case 1: out[i] = x[i] - x[i - 1]; break;
      case 2: out[i] = x[i] - 2 * x[i - 1] + x[i - 2]; break;
      case 3: out[i] = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3]; break;
      default: out[i] = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4]; break;
    }
  }
}

// The order whose residuals have the smallest sum of magnitudes.
function flacBestOrder(x, n) {
  const sums = [0, 0, 0, 0, 0];
  const maxOrder = Math.min(4, n - 1);
  for (let i = 4; i < n; ++i) {
    const e0 = x[i], e1 = e0 - x[i - 1], e2 = e1 - (x[i - 1] - x[i - 2]);
    const e3 = e2 - (x[i - 1] - 2 * x[i - 2] + x[i - 3]);
    const e4 = e3 - (x[i - 1] - 3 * x[i - 2] + 3 * x[i - 3] - x[i - 4]);
    sums[0] += Math.abs(e0); sums[1] += Math.abs(e1); sums[2] += Math.abs(e2);
    sums[3] += Math.abs(e3); sums[4] += Math.abs(e4);
  }
  let best = 0;
  for (let o = 1; o <= maxOrder; ++o) if (sums[o] < sums[best]) best = o;
  return { order: n < 5 ? 0 : best, cost: sums[n < 5 ? 0 : best] };
}

function flacRiceParameter(sum, count) {
  if (count === 0 || sum <= count) return 0;
  let k = 0;
  while (k < FLAC_MAX_RICE && count * 2 ** (k + 1) < sum) ++k;
  return k;
}

// Partition order and Rice parameters for residuals r[order..n), as
// estimated from the sums of their zigzag codes.
function flacPlanPartitions(r, n, order) {
  let maxP = 0;
  while (maxP < FLAC_MAX_PARTITION_ORDER && n % (2 << maxP) === 0 && (n >> (maxP + 1)) > order) ++maxP;
  let best = null;
  for (let p = 0; p <= maxP; ++p) {
    const parts = 1 << p, size = n >> p;
    const params = new Array(parts);
    let bits = 0;
    for (let j = 0; j < parts; ++j) {
      const from = j === 0 ? order : j * size, to = (j + 1) * size;
      let sum = 0;
      for (let i = from; i < to; ++i) { const v = r[i]; sum += v < 0 ? -2 * v - 1 : 2 * v; }
      const k = flacRiceParameter(sum, to - from);
      params[j] = k;
      bits += 4 + (to - from) * (k + 1) + Math.floor(sum / 2 ** k);
    }
    if (!best || bits < best.bits) best = { p, params, bits };
  }
  return best;
}

class FlacEncoder {
  constructor(channels, rate, bits) {
    this.channels = channels;
    this.rate = rate;
    this.bits = bits;
    this.frameNumber = 0;
    this.totalFrames = 0;
    this.minFrameBytes = 0xFFFFFF;
    this.maxFrameBytes = 0;
    this.md5 = new Md5();
    this.pending = [];  // [channel] Int32Array of FLAC_BLOCK_FRAMES
    for (let c = 0; c < channels; ++c) this.pending.push(new Int32Array(FLAC_BLOCK_FRAMES));
    this.fill = 0;
    this.residual = new Int32Array(FLAC_BLOCK_FRAMES);
    this.work = [new Int32Array(FLAC_BLOCK_FRAMES), new Int32Array(FLAC_BLOCK_FRAMES)];
  }

  // Takes interleaved PCM as the file holds it (unsigned 8-bit or signed
  // 16-bit little-endian); answers the bytes of the frames it completed.
  encode(pcm) {
    const out = new FlacBitWriter(pcm.length + 1024);
    const signed8 = this.bits === 8 ? new Uint8Array(pcm.length) : null;
    const frameBytes = this.channels * this.bits / 8;
    const frames = pcm.length / frameBytes;
    for (let f = 0; f < frames; ++f) {
      for (let c = 0; c < this.channels; ++c) {
        let v;
        if (this.bits === 8) {
          const at = f * this.channels + c;
          v = pcm[at] - 128;
          signed8[at] = v & 0xFF;
        } else {
          const at = 2 * (f * this.channels + c);
          v = (pcm[at] | (pcm[at + 1] << 8)) << 16 >> 16;
        }
        this.pending[c][this.fill] = v;
      }
      if (++this.fill === FLAC_BLOCK_FRAMES) this.flushBlock(out);
    }
    // The MD5 covers the samples as FLAC gives them back: signed, little-endian.
    this.md5.update(signed8 || pcm);
    return out.bytes.slice(0, out.length);
  }

  // The last, partial block.
  finish() {
    const out = new FlacBitWriter(this.fill * this.channels * 3 + 1024);
    if (this.fill > 0) this.flushBlock(out);
    return out.bytes.slice(0, out.length);
  }

  // "fLaC" and the STREAMINFO block, once every frame is written.
  header() {
    const w = new FlacBitWriter(42);
    for (const ch of 'fLaC') w.write(ch.charCodeAt(0), 8);
    w.write(0x80, 8);  // the last metadata block, of type 0 (STREAMINFO)
    w.write(34, 24);
    w.write(FLAC_BLOCK_FRAMES, 16);
    w.write(FLAC_BLOCK_FRAMES, 16);
    w.write(this.maxFrameBytes ? this.minFrameBytes : 0, 24);
    w.write(this.maxFrameBytes, 24);
    w.write(this.rate >>> 4, 16);
    w.write(this.rate & 0xF, 4);
    w.write(this.channels - 1, 3);
    w.write(this.bits - 1, 5);
    w.write(Math.floor(this.totalFrames / 2 ** 32) & 0xF, 4);
    w.write(Math.floor(this.totalFrames / 2 ** 16) & 0xFFFF, 16);
    w.write(this.totalFrames & 0xFFFF, 16);
    for (const b of this.md5.digest()) w.write(b, 8);
    return w.bytes.slice(0, w.length);
  }

  flushBlock(out) {
    const n = this.fill;
    const start = out.length;
    out.ensure(n * this.channels * 3 + 64);
    // Channel assignment: stereo tries the side channel (one more bit).
    let assignment = this.channels - 1;
    let subframes = this.pending.map((x) => ({ x, bits: this.bits }));
    if (this.channels === 2) {
      const [left, right] = this.pending;
      const [mid, side] = this.work;
      for (let i = 0; i < n; ++i) { side[i] = left[i] - right[i]; mid[i] = (left[i] + right[i]) >> 1; }
      const cost = [left, right, mid, side].map((x) => flacBestOrder(x, n).cost);
      const choices = [
        { a: 1, c: cost[0] + cost[1], s: [{ x: left, bits: this.bits }, { x: right, bits: this.bits }] },
        { a: 8, c: cost[0] + cost[3], s: [{ x: left, bits: this.bits }, { x: side, bits: this.bits + 1 }] },
        { a: 9, c: cost[3] + cost[1], s: [{ x: side, bits: this.bits + 1 }, { x: right, bits: this.bits }] },
        { a: 10, c: cost[2] + cost[3], s: [{ x: mid, bits: this.bits }, { x: side, bits: this.bits + 1 }] },
      ];
      const best = choices.reduce((a, b) => (b.c < a.c ? b : a));
      assignment = best.a;
      subframes = best.s;
    }
    // Frame header.
    out.write(0xFFF8 >> 2, 14);  // sync code
    out.write(0, 1);
    out.write(0, 1);             // fixed block size
    const standard = n === FLAC_BLOCK_FRAMES;
    out.write(standard ? 12 : 7, 4);  // 4096, or a 16-bit size at the end
    out.write(0, 4);                  // rate from STREAMINFO
    out.write(assignment, 4);
    out.write(this.bits === 8 ? 1 : 4, 3);
    out.write(0, 1);
    this.writeUtf8(out, this.frameNumber);
    if (!standard) out.write(n - 1, 16);
    let crc8 = 0;
    for (let i = start; i < out.length; ++i) crc8 = FLAC_CRC8[crc8 ^ out.bytes[i]];
    out.write(crc8, 8);
    for (const s of subframes) this.writeSubframe(out, s.x, n, s.bits);
    out.alignToByte();
    let crc16 = 0;
    for (let i = start; i < out.length; ++i) crc16 = ((crc16 << 8) & 0xFFFF) ^ FLAC_CRC16[(crc16 >> 8) ^ out.bytes[i]];
    out.write(crc16 >> 8, 8);
    out.write(crc16 & 0xFF, 8);
    const frameBytes = out.length - start;
    this.minFrameBytes = Math.min(this.minFrameBytes, frameBytes);
    this.maxFrameBytes = Math.max(this.maxFrameBytes, frameBytes);
    this.totalFrames += n;
    this.frameNumber += 1;
    this.fill = 0;
  }

  writeUtf8(out, value) {
    if (value < 0x80) { out.write(value, 8); return; }
    let count = 2;
    while (value >= 2 ** (5 * count + 1)) ++count;
    const lead = (0xFF00 >> count) & 0xFF;
    out.write(lead | Math.floor(value / 2 ** (6 * (count - 1))), 8);
    for (let i = count - 2; i >= 0; --i) out.write(0x80 | (Math.floor(value / 2 ** (6 * i)) & 0x3F), 8);
  }

  writeSubframe(out, x, n, bits) {
    let constant = true;
    for (let i = 1; i < n && constant; ++i) constant = x[i] === x[0];
    if (constant) {
      out.write(0, 8);  // padding bit, type 000000, no wasted bits
      out.write(x[0], bits);
      return;
    }
    const { order } = flacBestOrder(x, n);
    const r = this.residual;
    flacFixedResidual(x, n, order, r);
    const plan = flacPlanPartitions(r, n, order);
    if (6 + 2 + order * bits + 4 + plan.bits >= n * bits) {
      out.write(2, 8);  // verbatim
      for (let i = 0; i < n; ++i) out.write(x[i], bits);
      return;
    }
    out.write(0x10 | order << 1, 8);  // fixed, of order
    for (let i = 0; i < order; ++i) out.write(x[i], bits);
    out.write(0, 2);          // Rice codes with 4-bit parameters
    out.write(plan.p, 4);
    const size = n >> plan.p;
    for (let j = 0; j < plan.params.length; ++j) {
      const k = plan.params[j];
      out.write(k, 4);
      const from = j === 0 ? order : j * size, to = (j + 1) * size;
      for (let i = from; i < to; ++i) {
        const v = r[i];
        const u = v < 0 ? -2 * v - 1 : 2 * v;
        const q = Math.floor(u / 2 ** k);
        out.writeZeros(q);
        out.write(1, 1);
        out.write(u, k);
      }
    }
  }
}
