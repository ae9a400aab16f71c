// codec_fixture.h - small helpers for the codec tests: 16-bit samples as
// PCM bytes and back, and one call of a codec operation on exact-size
// copies of its input, with the output copied out and its memory block
// freed. Hex vectors and stream headers come from wdf_builders.h.
#ifndef WDF_TESTS_CODEC_CODEC_FIXTURE_H
#define WDF_TESTS_CODEC_CODEC_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec.h"
#include "memory_block.h"
#include "wdf_builders.h"

namespace wdftest {

using CodecOperation = ULONG (*)(CodecBuffer *, const CodecBuffer *);

// Signed 16-bit samples as little-endian PCM bytes, and back.
inline Bytes Pcm16(const std::vector<int> &samples) {
    Bytes bytes;
    for (int s : samples) {
        const auto u = static_cast<uint16_t>(s);
        bytes.push_back(static_cast<uint8_t>(u));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
}

inline std::vector<int> Samples16(const Bytes &bytes) {
    std::vector<int> samples;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
    return samples;
}

// What one call produced.
struct CodecResult {
    ULONG ulResult = 0xFFFFFFFF;
    bool fHasBlock = false;     // out.pData was set to a memory block
    bool fUntouched = false;    // out.pData and out.ulLength kept their values
    bool fCleared = false;      // out.pData null and out.ulLength 0
    ULONG ulOutLength = 0;      // out.ulLength
    Bytes bytes;                // the out.ulLength bytes at out.pData
    MMAUDIOHEADER header{};     // out's header after the call
};

// Runs op with in = a heap copy of exactly `input` (so a sanitizer sees any
// read past it). For a decoder, in.ulLength is the payload length (bytes
// after the 16 header bytes) unless ulInLength says otherwise; for an
// encoder pass fEncoder, and in.ulLength is the PCM length.
inline CodecResult RunCodec(CodecOperation op, const Bytes &input, const MMAUDIOHEADER &streamHeader,
                            bool fEncoder, long long llInLength = -1) {
    Bytes copy(input);
    MMAUDIOHEADER inHeader = streamHeader;
    MMAUDIOHEADER outHeader{};
    std::memset(&outHeader, 0xA5, sizeof outHeader);
    CodecBuffer in{copy.empty() ? nullptr : copy.data(), 0, &inHeader};
    if (llInLength >= 0) {
        in.ulLength = static_cast<ULONG>(llInLength);
    } else if (fEncoder) {
        in.ulLength = static_cast<ULONG>(input.size());
    } else {
        in.ulLength = input.size() >= 16 ? static_cast<ULONG>(input.size() - 16) : 0;
    }
    BYTE sentinel = 0;
    CodecBuffer out{&sentinel, 0xDEAD, &outHeader};
    CodecResult result;
    result.ulResult = op(&out, &in);
    result.fHasBlock = out.pData != nullptr && out.pData != &sentinel;
    result.fUntouched = out.pData == &sentinel && out.ulLength == 0xDEAD;
    result.fCleared = out.pData == nullptr && out.ulLength == 0;
    result.ulOutLength = out.ulLength;
    if (result.fHasBlock) {
        result.bytes.assign(out.pData, out.pData + out.ulLength);
        WdfFreeBlock(out.pData);
    }
    result.header = outHeader;
    return result;
}

inline CodecResult Decode(CodecOperation op, const Bytes &block, const MMAUDIOHEADER &header) {
    return RunCodec(op, block, header, false);
}

inline CodecResult Encode(CodecOperation op, const Bytes &pcm, const MMAUDIOHEADER &header) {
    return RunCodec(op, pcm, header, true);
}

}  // namespace wdftest

#endif
