// WAV files: the header the page writes before decoded PCM, and the
// reading of a dropped WAV file's format and data for the encoder.

// The 44-byte header of a plain PCM WAV file, as `wdf decode` writes it;
// past what 32-bit sizes hold (with the pad byte the tool leaves room for)
// the RF64 form, whose ds64 chunk holds the 64-bit sizes, laid out as
// `wdf decode -o -` streams it. (Decoded audio is a whole number of 16-bit
// words, so no pad byte follows the data.)
function wavHeader(channels, rate, bits, dataBytes) {
  const blockAlign = channels * bits / 8;
  const rf64 = dataBytes > 0xFFFFFFFF - 36 - 1;
  const bytes = new Uint8Array(rf64 ? 80 : 44);
  const view = new DataView(bytes.buffer);
  const ascii = (at, text) => { for (let i = 0; i < text.length; ++i) bytes[at + i] = text.charCodeAt(i); };
  const u64 = (at, value) => {
    view.setUint32(at, value % 0x100000000, true);
    view.setUint32(at + 4, Math.floor(value / 0x100000000), true);
  };
  let at = 0;
  ascii(0, rf64 ? 'RF64' : 'RIFF');
  view.setUint32(4, rf64 ? 0xFFFFFFFF : 36 + dataBytes, true);
  ascii(8, 'WAVE');
  at = 12;
  if (rf64) {
    ascii(at, 'ds64');
    view.setUint32(at + 4, 28, true);
    u64(at + 8, bytes.length - 8 + dataBytes);
    u64(at + 16, dataBytes);
    u64(at + 24, dataBytes / blockAlign);
    view.setUint32(at + 32, 0, true);
    at += 36;
  }
  ascii(at, 'fmt ');
  view.setUint32(at + 4, 16, true);
  view.setUint16(at + 8, 1, true);
  view.setUint16(at + 10, channels, true);
  view.setUint32(at + 12, rate, true);
  view.setUint32(at + 16, rate * blockAlign, true);
  view.setUint16(at + 20, blockAlign, true);
  view.setUint16(at + 22, bits, true);
  at += 24;
  ascii(at, 'data');
  view.setUint32(at + 4, rf64 ? 0xFFFFFFFF : dataBytes, true);
  return bytes;
}

// The format and the place of the samples of a WAV file (a Blob), read
// with FileReaderSync: {channels, rate, bits, dataOffset, dataBytes, frames}
// or {error}. The encoder takes 8- and 16-bit integer PCM of one or two
// channels, as `wdf encode` codes them without a conversion.
function readWavFormat(blob) {
  const reader = new FileReaderSync();
  const bytesAt = (offset, count) => new Uint8Array(reader.readAsArrayBuffer(blob.slice(offset, offset + count)));
  const text = (b, at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
  const head = bytesAt(0, 12);
  if (head.length < 12 || text(head, 0) !== 'RIFF' || text(head, 8) !== 'WAVE') {
    return { error: 'is not a WAV file (no RIFF WAVE header)' };
  }
  let format = null;
  let offset = 12;
  while (offset + 8 <= blob.size) {
    const chunk = bytesAt(offset, 8);
    const view = new DataView(chunk.buffer);
    const id = text(chunk, 0);
    const size = view.getUint32(4, true);
    if (id === 'fmt ') {
      const body = bytesAt(offset + 8, Math.min(size, 40));
      if (body.length < 16) return { error: 'has a format chunk too short to read' };
      const f = new DataView(body.buffer);
      let tag = f.getUint16(0, true);
      // WAVE_FORMAT_EXTENSIBLE names the sample type in its sub-format GUID.
      if (tag === 0xFFFE && body.length >= 26) tag = f.getUint16(24, true);
      format = { tag, channels: f.getUint16(2, true), rate: f.getUint32(4, true), bits: f.getUint16(14, true) };
    } else if (id === 'data') {
      if (!format) return { error: 'has its data before its format chunk' };
      if (format.tag !== 1) return { error: 'holds samples of format ' + format.tag + ', not integer PCM; convert it with wdf encode' };
      if (format.bits !== 8 && format.bits !== 16) {
        return { error: 'holds ' + format.bits + '-bit samples; the page encodes 8- and 16-bit PCM (wdf encode converts others)' };
      }
      if (format.channels !== 1 && format.channels !== 2) {
        return { error: 'has ' + format.channels + ' channels; the page encodes one or two (wdf encode --mono mixes more down)' };
      }
      if (format.rate === 0) return { error: 'gives a sampling rate of 0' };
      const frameBytes = format.channels * format.bits / 8;
      const dataBytes = Math.min(size, blob.size - offset - 8);
      return {
        channels: format.channels, rate: format.rate, bits: format.bits,
        dataOffset: offset + 8, dataBytes: dataBytes - dataBytes % frameBytes,
        frames: Math.floor(dataBytes / frameBytes),
      };
    }
    offset += 8 + size + (size & 1);
  }
  return { error: format ? 'has no data chunk' : 'has no format chunk' };
}
