/*
 * Builds the bytes the tests work with: file and block headers, whole WDF files, PCM signals, and
 * blocks run through the project's encoder and decoder. Header builders write fields at fixed
 * offsets and do not check them against each other, so a test can also make inconsistent files.
 * MakeEncodedStream chains the pieces: it generates PCM, encodes a block per write size and
 * decodes it again, and File wraps the blocks in a header. SplitBlocks goes the other way and cuts
 * a file back into blocks. Signals depend on their seed, so a run can be repeated.
 */
#include "wdf_builders.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "codec.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace wdftest {

namespace {

// Indexes without a bounds check, as PutLe16 does: the caller sizes the buffer first.
void PutFourcc(Bytes &bytes, size_t offset, const std::string &text) {
    if (text.size() != 4) throw std::invalid_argument("a FOURCC has four characters: " + text);
    for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(text[i]);
}

void PutLe16(Bytes &bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

uint32_t GetLe32At(const Bytes &bytes, size_t offset) {
    // at() throws std::out_of_range when fewer than four bytes remain. The cast comes before the
    // shift because a byte promoted to int could overflow when shifted by 24.
    return static_cast<uint32_t>(bytes.at(offset)) | (static_cast<uint32_t>(bytes.at(offset + 1)) << 8) |
           (static_cast<uint32_t>(bytes.at(offset + 2)) << 16) | (static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
}

uint16_t GetLe16At(const Bytes &bytes, size_t offset) {
    return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

void PutLe32At(Bytes &bytes, size_t offset, uint32_t value) {
    // Low byte first: 0x12345678 is stored as 78 56 34 12.
    for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

Bytes MakeFileHeader(const FileHeaderFields &f) {
    Bytes header(WDF_FILE_HEADER_SIZE, 0);
    // Derived unless the test sets its own value: 2 channels of 16 bits give 4 here, and at 44100
    // samples per second an average of 176400 below.
    const uint16_t align = f.blockAlign.value_or(static_cast<uint16_t>(f.channels * f.bitsPerSample / 8));
    const uint32_t avg = f.avgBytesPerSec.value_or(f.samplesPerSec * f.channels * f.bitsPerSample / 8);
    PutFourcc(header, 0, f.riff);
    // The RIFF size leaves out the first 8 bytes of the 44 written here, hence 36 plus the data:
    // 1000 data bytes give 1036.
    PutLe32At(header, 4, f.riffSize.value_or(f.dataSize + 36));
    PutFourcc(header, 8, f.form);
    PutFourcc(header, 12, f.fmt);
    PutLe32At(header, 16, f.formatLength);
    PutLe16(header, 20, f.formatTag);
    PutLe16(header, 22, f.channels);
    PutLe32At(header, 24, f.samplesPerSec);
    PutLe32At(header, 28, avg);
    PutLe16(header, 32, align);
    PutLe16(header, 34, f.bitsPerSample);
    PutFourcc(header, 36, f.data);
    PutLe32At(header, 40, f.dataSize);
    return header;
}

Bytes MakeFileHeader(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample, uint32_t dataSize) {
    FileHeaderFields fields;
    fields.channels = channels;
    fields.samplesPerSec = samplesPerSec;
    fields.bitsPerSample = bitsPerSample;
    fields.dataSize = dataSize;
    return MakeFileHeader(fields);
}

Bytes MakeBlockHeader(const BlockFields &f) {
    Bytes header(WDF_BLOCK_HEADER_SIZE, 0);
    PutFourcc(header, 0, f.marker);
    PutLe16(header, 4, f.first0);
    PutLe16(header, 6, f.first1);
    PutLe32At(header, 8, f.codeCount);
    PutLe32At(header, 12, f.extraLength);
    return header;
}

Bytes MakeBlock(const BlockFields &fields, const Bytes &payload) {
    // The payload is appended as it is; its length need not match codeCount plus extraLength in
    // the header.
    Bytes block = MakeBlockHeader(fields);
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

Bytes MakeFillerBlock(const std::string &marker, uint32_t codeCount, uint32_t extraLength, uint8_t filler) {
    BlockFields fields;
    fields.marker = marker;
    fields.codeCount = codeCount;
    fields.extraLength = extraLength;
    // Widened before adding, so that with a 64-bit size_t the two lengths do not wrap at 32 bits.
    return MakeBlock(fields, Bytes(static_cast<size_t>(codeCount) + extraLength, filler));
}

Bytes MakeWdfFile(const FileHeaderFields &header, const std::vector<Bytes> &blocks) {
    // The header's dataSize is taken as given, even if the blocks add up to something else; the
    // overload below computes it.
    Bytes file = MakeFileHeader(header);
    for (const Bytes &block : blocks) file.insert(file.end(), block.begin(), block.end());
    return file;
}

Bytes MakeWdfFile(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample,
                  const std::vector<Bytes> &blocks) {
    size_t total = 0;
    // Block headers count as data, so whole block sizes are added, not just payloads.
    for (const Bytes &block : blocks) total += block.size();
    FileHeaderFields fields;
    fields.channels = channels;
    fields.samplesPerSec = samplesPerSec;
    fields.bitsPerSample = bitsPerSample;
    fields.dataSize = static_cast<uint32_t>(total);
    return MakeWdfFile(fields, blocks);
}

MMAUDIOHEADER StreamHeader(uint16_t channels, uint16_t bitsPerSample, uint32_t samplesPerSec) {
    MMAUDIOHEADER header{};
    header.ulHeaderLength = sizeof(MMAUDIOHEADER);
    header.ulContentType = MMIO_CONTENTTYPE_PCM;
    header.ulMediaType = MMIO_MEDIATYPE_AUDIO;
    WAVE_HEADER &wave = header.mmXWAVHeader.WAVEHeader;
    wave.usFormatTag = WDF_PCM_FORMAT_TAG;
    wave.usChannels = channels;
    wave.ulSamplesPerSec = samplesPerSec;
    wave.usBitsPerSample = bitsPerSample;
    wave.usBlockAlign = static_cast<USHORT>(channels * bitsPerSample / 8);
    wave.ulAvgBytesPerSec = samplesPerSec * wave.usBlockAlign;
    return header;
}

// Mixes two sines, noise, steps and silences, to give the codec both smooth and abrupt passages.
// The result holds whole frames and may be shorter than asked: 10 bytes of 16-bit stereo become 2
// frames, or 8 bytes.
Bytes MakePcm(uint16_t bitsPerSample, uint16_t channels, size_t bytes, uint32_t seed) {
    const size_t sampleBytes = bitsPerSample == 16 ? 2 : 1;
    // Zero channels count as one, which keeps the division below defined.
    const size_t frameBytes = sampleBytes * (channels == 0 ? 1 : channels);
    const size_t frames = bytes / frameBytes;
    Bytes pcm(frames * frameBytes);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::uniform_int_distribution<int> event(0, 999);
    const double twoPi = 6.283185307179586;
    double sweepPhase = 0;
    size_t silentUntil = 0;
    double jump = 0;
    for (size_t f = 0; f < frames; ++f) {
        // The sweep runs from a low hum to a few kHz and back.
        const double t = static_cast<double>(f);
        // The phase is accumulated rather than computed from t, so the changing pitch causes no
        // jumps. The step swings between 0.002 and 0.082 cycles per frame, about 88 to 3616 Hz at
        // 44100 frames per second.
        sweepPhase += twoPi * (0.002 + 0.08 * (0.5 + 0.5 * std::sin(t / 7000.0)));
        if (silentUntil <= f) {
            // Drawn once per frame outside silence. Of 1000 values, 0 starts 300 silent frames
            // including this one, 1 and 3 step up, 2 steps down, and the rest let the last step
            // fade by 5 percent, to about half after 14 frames.
            const int e = event(rng);
            if (e == 0) silentUntil = f + 300;     // a stretch of silence
            else if (e < 4) jump = (e & 1) ? 0.99 : -0.99;  // a full-scale step
            else jump *= 0.95;
        }
        for (size_t c = 0; c < frameBytes / sampleBytes; ++c) {
            double v = 0;
            if (silentUntil <= f) {
                // The channel number shifts the first sine's phase and raises the second's pitch,
                // so that channels are related but not equal.
                v = 0.5 * std::sin(sweepPhase + static_cast<double>(c)) +
                    0.2 * std::sin(twoPi * t * (0.013 + 0.004 * static_cast<double>(c))) + noise(rng) + jump;
            }
            // Sines, noise and a step can add up to more than 1; unclamped, the value would not
            // fit the sample type.
            v = std::fmax(-1.0, std::fmin(1.0, v));
            const size_t at = f * frameBytes + c * sampleBytes;
            if (sampleBytes == 2) {
                // Full scale is 32767 both ways, so -32768 does not occur.
                const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
                PutLe16(pcm, at, static_cast<uint16_t>(s));
            } else {
                // Unsigned samples centred on 128: silence is 128 and the extremes are 1 and 255.
                pcm[at] = static_cast<uint8_t>(std::lround(128.0 + v * 127.0));
            }
        }
    }
    return pcm;
}

Bytes MakeRandomBytes(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(bytes);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Sines an octave or more apart with a little noise, and no silences or steps. Needs at least 8
// bits and one channel, since both are used as divisors. The result has exactly the length asked;
// a last odd byte of 16-bit data stays 0.
Bytes MakeTonePcm(uint16_t bitsPerSample, uint16_t channels, size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes pcm(bytes);
    const size_t width = bitsPerSample / 8;
    for (size_t i = 0; i + width <= bytes; i += width) {
        // For 16-bit stereo, byte 6 belongs to frame 6 / 4 = 1 and to channel 3 % 2 = 1.
        const size_t frame = i / (width * channels);
        const size_t channel = (i / width) % channels;
        const double t = static_cast<double>(frame) / 44100.0;
        // The amplitudes add up to at most 0.8, so no clamping is needed: 16-bit samples stay
        // within 24000 either way, 8-bit ones between 32 and 224.
        const double v = 0.5 * std::sin(2 * 3.14159265 * (220.0 + 110.0 * static_cast<double>(channel)) * t) +
                         0.25 * std::sin(2 * 3.14159265 * 3520.0 * t) +
                         0.05 * (static_cast<double>(rng() % 2001) / 1000.0 - 1.0);
        if (width == 1) {
            pcm[i] = static_cast<uint8_t>(128 + static_cast<int>(v * 120));
        } else {
            const auto s = static_cast<uint16_t>(static_cast<int16_t>(v * 30000));
            pcm[i] = static_cast<uint8_t>(s);
            pcm[i + 1] = static_cast<uint8_t>(s >> 8);
        }
    }
    return pcm;
}

Bytes EncodeBlockAtLevel(const Bytes &pcm, const MMAUDIOHEADER &stream, ULONG ulLevel) {
    // The codec gets a writable pointer; working on copies leaves the caller's PCM and header
    // alone.
    Bytes copy(pcm);
    MMAUDIOHEADER inHeader = stream;
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{copy.data(), static_cast<ULONG>(copy.size()), &inHeader};
    // Starts without a buffer: the encoder supplies one, which is copied below and handed back
    // with WdfFreeBlock.
    CodecBuffer out{nullptr, 0, &outHeader};
    // A failed encode shows as an empty block, so callers should test for that.
    if (WdfEncodeBlockAtLevel(&out, &in, ulLevel) != WDF_CODEC_OK) return {};
    Bytes block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    return block;
}

Bytes EncodeBlock(const Bytes &pcm, uint16_t channels, uint16_t bitsPerSample) {
    MMAUDIOHEADER inHeader = StreamHeader(channels, bitsPerSample, 44100);
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{const_cast<BYTE *>(pcm.data()), static_cast<ULONG>(pcm.size()), &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    if (WdfEncodeBlock(&out, &in) != WDF_CODEC_OK) return {};
    Bytes block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    return block;
}

std::optional<Bytes> DecodeBlock(const Bytes &block, uint16_t channels, uint16_t bitsPerSample) {
    // Also keeps the subtraction below from wrapping round for a short block.
    if (block.size() < WDF_BLOCK_HEADER_SIZE) return std::nullopt;
    MMAUDIOHEADER inHeader = StreamHeader(channels, bitsPerSample, 44100);
    MMAUDIOHEADER outHeader{};
    // The decoder takes the payload length from the descriptor.
    CodecBuffer in{const_cast<BYTE *>(block.data()), static_cast<ULONG>(block.size() - WDF_BLOCK_HEADER_SIZE),
                   &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    // nullopt means the decoder refused the block, which an empty result would not tell apart from
    // decoding to nothing.
    if (WdfDecodeBlock(&out, &in) != WDF_CODEC_OK) return std::nullopt;
    Bytes pcm(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    return pcm;
}

Bytes EncodedStream::File() const { return MakeWdfFile(channels, 44100, bits, blocks); }

Bytes EncodedStream::AllDecoded() const { return Concat(decoded); }

std::vector<ULONG> EncodedStream::Starts() const {
    // One entry more than there are blocks: decoded sizes 100 and 60 give 0, 100, 160, the last
    // being the total length.
    std::vector<ULONG> starts{0};
    for (const Bytes &d : decoded) starts.push_back(starts.back() + static_cast<ULONG>(d.size()));
    return starts;
}

EncodedStream MakeEncodedStream(uint16_t channels, uint16_t bits, const std::vector<size_t> &writeSizes,
                                uint32_t seed) {
    EncodedStream stream;
    stream.channels = channels;
    stream.bits = bits;
    for (size_t i = 0; i < writeSizes.size(); ++i) {
        // A different seed per write, so that equal sizes still get different contents.
        stream.pcm.push_back(MakePcm(bits, channels, writeSizes[i], seed + static_cast<uint32_t>(i)));
        stream.blocks.push_back(EncodeBlock(stream.pcm.back(), channels, bits));
        auto decoded = DecodeBlock(stream.blocks.back(), channels, bits);
        // A failed decode is stored as empty bytes, which keeps pcm, blocks and decoded in step by
        // index.
        stream.decoded.push_back(decoded.value_or(Bytes{}));
    }
    return stream;
}

// Walks the file by the lengths in the block headers and stops at the first block that is cut
// short. What is left from there goes to *pTail when the caller wants it.
std::vector<Bytes> SplitBlocks(const Bytes &file, Bytes *pTail) {
    std::vector<Bytes> blocks;
    size_t at = WDF_FILE_HEADER_SIZE;
    while (at + WDF_BLOCK_HEADER_SIZE <= file.size()) {
        // Added in 64 bits and then cut to 32: 0xFFFFFFFF plus 2 becomes 1, so the block has one
        // payload byte.
        const uint64_t length = static_cast<uint64_t>(GetLe32At(file, at + 8)) + GetLe32At(file, at + 12);
        const uint64_t payload = length & 0xFFFFFFFFu;  // the reader's 32-bit sum
        if (at + WDF_BLOCK_HEADER_SIZE + payload > file.size()) break;
        const size_t end = at + WDF_BLOCK_HEADER_SIZE + static_cast<size_t>(payload);
        blocks.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    if (pTail != nullptr) {
        // A file shorter than its header leaves at beyond the end; min then gives an empty tail
        // instead of an invalid range.
        pTail->assign(file.begin() + static_cast<std::ptrdiff_t>(std::min(at, file.size())), file.end());
    }
    return blocks;
}

Bytes FromHex(std::string_view hex) {
    Bytes out;
    // The first digit of a pair waits here, with -1 for none. Blanks do not reset it, so "4 1"
    // reads as 0x41, the same as "41".
    int pending = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else if (ch == ' ' || ch == '\n' || ch == '\t') continue;
        else throw std::invalid_argument("not a hex digit");
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Upper case with a space between bytes, a form FromHex reads back.
std::string ToHex(const Bytes &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

Bytes Slice(const Bytes &bytes, uint64_t from, uint64_t count) {
    if (from >= bytes.size()) return {};
    // Cut at the end of the data: from 8, a count of 5 in 10 bytes gives 2.
    const uint64_t end = from + count < bytes.size() ? from + count : bytes.size();
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes Concat(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void WriteHostFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetMemFile(const std::string &name, const Bytes &bytes) {
    if (mmioMemFileSet(name.c_str(), bytes.data(), static_cast<LONG>(bytes.size())) != 0) {
        throw std::runtime_error("cannot set memory file " + name);
    }
}

Bytes GetMemFile(const std::string &name) {
    // Called without a buffer to learn the size, then again to fetch the bytes, so the file must
    // not change between the two calls.
    const LONG size = mmioMemFileGet(name.c_str(), nullptr, 0);
    if (size < 0) throw std::runtime_error("no memory file " + name);
    Bytes bytes(static_cast<size_t>(size));
    mmioMemFileGet(name.c_str(), bytes.data(), size);
    return bytes;
}

}  // namespace wdftest
