// Feeds arbitrary blocks and stream headers to the decoders and arbitrary
// PCM to the encoders.
//
// Input: byte 0 picks the operation (low 3 bits: decode entry, "PAC2"
// decoder, 8-bit decoder, "PACK" encoder, "PAC2" encoder, 8-bit encoder)
// and, with bit 7, fails the operation's first kernel memory call; byte 1
// the channel count (0-3); byte 2 the bits per sample (8, 16 or the byte
// itself); byte 3, for decoders, how many payload bytes to hide from the
// length (in->ulLength claims fewer than are present, never more). The
// rest is the block (header and payload; missing header bytes are zero) or
// the PCM, in an exact-size heap copy so the sanitizer sees any read past
// it.
//
// Checked: every result is one the operation may give; a failure leaves no
// memory block and a success exactly one, of the size the block implies;
// no kernel memory object outlives the call. An encoder's block is
// well-formed, decodes to the PCM it covers with every running value moved
// towards its sample by the largest power of two that does not pass it,
// and encodes again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec.h"
#include "memory_block.h"
#include "oskernel_test.h"
#include "search_encoder.h"
#include "wdf_builders.h"

namespace {

using wdftest::Bytes;
using CodecOperation = ULONG (*)(CodecBuffer *, const CodecBuffer *);

[[noreturn]] void Fail(const char *pszWhat) {
    std::fprintf(stderr, "fuzz_codec: %s\n", pszWhat);
    std::abort();
}

void Check(bool fHolds, const char *pszWhat) {
    if (!fHolds) Fail(pszWhat);
}

uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct Output {
    ULONG ulResult;
    Bytes bytes;  // the output block's ulLength bytes, on success
};

// One call. On success the output is copied and freed; on failure it must
// hold no block of the call.
Output Run(CodecOperation op, const Bytes &input, ULONG ulLength, const MMAUDIOHEADER &streamHeader) {
    Bytes copy(input);
    MMAUDIOHEADER inHeader = streamHeader;
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{copy.empty() ? nullptr : copy.data(), ulLength, &inHeader};
    BYTE sentinel = 0;
    CodecBuffer out{&sentinel, 0xDEAD, &outHeader};
    Output result{op(&out, &in), {}};
    Check(std::memcmp(&inHeader, &streamHeader, sizeof inHeader) == 0, "input header changed");
    Check(copy == input, "input changed");
    if (result.ulResult == WDF_CODEC_OK) {
        Check(out.pData != nullptr && out.pData != &sentinel, "success without an output block");
        result.bytes.assign(out.pData, out.pData + out.ulLength);
        WdfFreeBlock(out.pData);
    } else {
        Check(result.ulResult <= WDF_CODEC_NO_MEMORY, "unknown result");
        Check(out.pData == nullptr || out.pData == &sentinel, "failure left a block");
    }
    return result;
}

// Size a decoder's success must give, from the block header: the 8-bit
// decoder takes every block as 8-bit; the others hand streams of other
// widths to it.
uint64_t DecodedSize(CodecOperation op, const Bytes &block, USHORT usBits) {
    const uint64_t n = Le32(block.data() + 8);
    if (op == WdfDecode8BitBlock || usBits != 16) return 2 * n;
    return std::memcmp(block.data(), "PAC2", 4) == 0 ? 8 * n : 4 * n;
}

void CheckDecode(CodecOperation op, const Bytes &block, uint32_t ulHidden, const MMAUDIOHEADER &header) {
    const ULONG ulPayload = static_cast<ULONG>(block.size() - 16);
    const ULONG ulLength = ulHidden < ulPayload ? ulPayload - ulHidden : 0;
    const Output r = Run(op, block, ulLength, header);
    if (r.ulResult != WDF_CODEC_OK) return;
    const USHORT usBits = header.mmXWAVHeader.WAVEHeader.usBitsPerSample;
    const USHORT usChannels = header.mmXWAVHeader.WAVEHeader.usChannels;
    Check(usChannels == 1 || usChannels == 2, "decoded with a channel count it cannot handle");
    const uint64_t n = Le32(block.data() + 8);
    const bool fEightBit = op == WdfDecode8BitBlock || usBits != 16;
    const uint64_t ullNeeded = fEightBit ? n : n + (n + 3) / 4;
    Check(ullNeeded <= ulLength, "decoded a payload shorter than its codes");
    Check(r.bytes.size() == DecodedSize(op, block, usBits), "decoded size");
}

// Running values of the coded samples, in coding order, from the decoded
// PCM: mono "PAC2" and stereo "PAC2" write each sample or frame twice.
std::vector<unsigned> RunningValues(const Bytes &pcm, USHORT usBits, USHORT usChannels, bool fPac2) {
    std::vector<unsigned> values;
    if (usBits == 8) {
        values.assign(pcm.begin(), pcm.end());
        return values;
    }
    const size_t group = 2 * static_cast<size_t>(usChannels);  // bytes written together
    const size_t stride = fPac2 ? 2 * group : group;
    for (size_t i = 0; i + stride <= pcm.size(); i += stride) {
        for (size_t c = 0; c < usChannels; ++c) values.push_back(Le16(pcm.data() + i + 2 * c) ^ 0x8000U);
        if (fPac2) Check(std::memcmp(&pcm[i], &pcm[i + group], group) == 0, "PAC2 repeat differs");
    }
    return values;
}

// The samples the block codes, in coding order, as the running values hold
// them (offset binary for 16 bits).
std::vector<unsigned> CodedSamples(const Bytes &pcm, size_t count, USHORT usBits, USHORT usChannels, bool fPac2) {
    std::vector<unsigned> samples;
    for (size_t t = 0; t < count; ++t) {
        if (usBits == 8) {
            samples.push_back(pcm[t]);
            continue;
        }
        size_t index = t;  // input sample of code t
        if (fPac2) index = usChannels == 2 ? 4 * (t / 2) + t % 2 : 2 * t;
        samples.push_back(Le16(pcm.data() + 2 * index) ^ 0x8000U);
    }
    return samples;
}

void CheckEncode(CodecOperation op, const Bytes &pcm, const MMAUDIOHEADER &header) {
    const Output r = Run(op, pcm, static_cast<ULONG>(pcm.size()), header);
    if (r.ulResult != WDF_CODEC_OK) return;
    const USHORT usBits = header.mmXWAVHeader.WAVEHeader.usBitsPerSample;
    const USHORT usChannels = header.mmXWAVHeader.WAVEHeader.usChannels;
    Check(!pcm.empty() && (usBits == 8 || usBits == 16) && (usChannels == 1 || usChannels == 2),
          "encoded input it cannot handle");
    const Bytes &block = r.bytes;
    Check(block.size() >= 16, "block shorter than its header");
    const bool fPac2 = usBits == 16 && op == WdfEncodePac2Block;
    Check(std::memcmp(block.data(), fPac2 ? "PAC2" : "PACK", 4) == 0, "marker");
    const uint32_t n = Le32(block.data() + 8);
    const uint32_t extra = Le32(block.data() + 12);
    Check(block.size() == 16ULL + n + extra, "block length disagrees with its header");
    const size_t unit = usBits == 8 ? 8 : fPac2 ? 32 : 16;
    Check(n == 4 * (pcm.size() / unit) && extra == (usBits == 8 ? 0 : n / 4), "block sizes");

    // Decoding gives the running values, each moved towards its sample.
    const Output d = Run(WdfDecodeBlock, block, n + extra, header);
    Check(d.ulResult == WDF_CODEC_OK, "own block refused");
    Check(d.bytes.size() == unit * (pcm.size() / unit), "decoded size of own block");
    const std::vector<unsigned> running = RunningValues(d.bytes, usBits, usChannels, fPac2);
    const std::vector<unsigned> targets = CodedSamples(pcm, running.size(), usBits, usChannels, fPac2);
    // The header's first values (8-bit ones have a high byte of 0).
    unsigned previous[2] = {Le16(block.data() + 4), Le16(block.data() + 6)};
    for (size_t t = 0; t < running.size(); ++t) {
        unsigned &before = previous[usChannels == 2 ? t % 2 : 0];
        const unsigned after = running[t];
        const unsigned target = targets[t];
        if (target == before) {
            Check(after == before, "moved off an equal sample");
        } else {
            const unsigned moved = after > before ? after - before : before - after;
            const unsigned wanted = target > before ? target - before : before - target;
            Check((after > before) == (target > before), "moved away from the sample");
            Check((moved & (moved - 1)) == 0 && moved <= wanted && 2 * moved > wanted, "step not the largest that fits");
        }
        before = after;
    }

    // The decoded PCM encodes to the same block (mono keeps its second
    // header value from the input, which decoding does not reproduce).
    if (!d.bytes.empty()) {
        const Output again = Run(op, d.bytes, static_cast<ULONG>(d.bytes.size()), header);
        Check(again.ulResult == WDF_CODEC_OK && again.bytes.size() == block.size(), "re-encoding size");
        Bytes a = again.bytes;
        Bytes b = block;
        if (usChannels == 1) {
            a[6] = a[7] = b[6] = b[7] = 0;
        }
        Check(a == b, "re-encoding differs");
    }
}

// The search encoders: the block has the standard encoder's size and first
// values, and the standard decoder reproduces exactly the running values
// that the search assumed.
void CheckSearchEncode(const Bytes &pcm, const MMAUDIOHEADER &header, ULONG ulLevel, bool fPac2) {
    const USHORT usBits = header.mmXWAVHeader.WAVEHeader.usBitsPerSample;
    const USHORT usChannels = header.mmXWAVHeader.WAVEHeader.usChannels;
    Bytes copy(pcm);
    MMAUDIOHEADER inHeader = header;
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{copy.empty() ? nullptr : copy.data(), static_cast<ULONG>(copy.size()), &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    std::vector<uint16_t> trace(pcm.size() + 1);
    const ULONG ulResult = WdfEncodeSearchedBlock(&out, &in, ulLevel, fPac2, trace.data());
    Check(copy == pcm, "search changed its input");
    const CodecOperation standardOp = fPac2 ? WdfEncodePac2Block : WdfEncodeBlock;
    const Output standard = Run(standardOp, pcm, static_cast<ULONG>(pcm.size()), header);
    Check(ulResult == standard.ulResult, "search and standard encoder disagree on the input");
    if (ulResult != WDF_CODEC_OK) {
        Check(out.pData == nullptr, "failed search left a block");
        return;
    }
    Bytes block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    Check(block.size() == standard.bytes.size(), "search block size");
    Check(std::memcmp(block.data(), standard.bytes.data(), 16) == 0, "search block header");
    const uint32_t n = Le32(block.data() + 8);
    const uint32_t extra = Le32(block.data() + 12);
    const Output d = Run(WdfDecodeBlock, block, n + extra, header);
    Check(d.ulResult == WDF_CODEC_OK, "search block refused");
    const bool fBlockPac2 = usBits == 16 && fPac2;
    const std::vector<unsigned> running = RunningValues(d.bytes, usBits, usChannels, fBlockPac2);
    for (size_t t = 0; t < running.size(); ++t) {
        Check(running[t] == trace[t], "decoder and search disagree on a running value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const CodecOperation ops[] = {WdfDecodeBlock, WdfDecodePac2Block, WdfDecode8BitBlock,
                                  WdfEncodeBlock, WdfEncodePac2Block, WdfEncode8BitBlock};
    const unsigned ulOp = (data[0] & 7U) % 8;
    const bool fFailMemory = (data[0] & 0x80U) != 0;
    const auto usChannels = static_cast<USHORT>(data[1] & 3U);
    const USHORT usBits = data[2] % 3 == 0 ? 8 : data[2] % 3 == 1 ? 16 : data[2];
    const MMAUDIOHEADER header = wdftest::StreamHeader(usChannels, usBits, 8000);
    const LONG lLiveBefore = DosTestLiveMemObjects();

    if (ulOp < 3) {
        if (size < 4) return 0;
        const uint32_t ulHidden = data[3];
        Bytes block(data + 4, data + size);
        if (block.size() < 16) block.resize(16, 0);
        if (fFailMemory) {
            DosTestFailMemCall(1, 0);
            const Output r = Run(ops[ulOp], block, static_cast<ULONG>(block.size() - 16), header);
            DosTestFailMemCall(0, 0);
            Check(r.ulResult != WDF_CODEC_OK, "succeeded without memory");
        } else {
            CheckDecode(ops[ulOp], block, ulHidden, header);
        }
    } else if (ulOp >= 6) {
        // Search levels 1 to 4 (and the clamp above), PACK or PAC2.
        const Bytes pcm(data + 3, data + size);
        const ULONG ulLevel = 1 + ((data[1] >> 2) & 7U);
        CheckSearchEncode(pcm, header, ulLevel, ulOp == 7);
    } else {
        const Bytes pcm(data + 3, data + size);
        if (fFailMemory) {
            DosTestFailMemCall(1, 0);
            const Output r = Run(ops[ulOp], pcm, static_cast<ULONG>(pcm.size()), header);
            DosTestFailMemCall(0, 0);
            Check(r.ulResult != WDF_CODEC_OK, "succeeded without memory");
        } else {
            CheckEncode(ops[ulOp], pcm, header);
        }
    }
    Check(DosTestLiveMemObjects() == lLiveBefore, "memory object left behind");
    return 0;
}
