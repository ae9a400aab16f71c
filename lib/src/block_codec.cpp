// One block judged or decoded by the read path's rules, for programs that
// frame blocks themselves.
#include <cstring>

#include "block_walk.h"
#include "handle.h"

namespace wdflib {

namespace {

// The upper bound lets StreamFormat narrow the count to a USHORT without loss. One channel at the
// least, and 8 or 16 bits, keep channels * (bits / 8), which FillJudgement divides by, from being
// zero.
bool ValidStream(unsigned channels, unsigned bits) { return channels >= 1 && channels <= 0xFFFF && (bits == 8 || bits == 16); }

// Just the channel count and the sample width are set, the rest stays zero. The arguments must
// have passed ValidStream, as the casts would cut larger values silently.
MMAUDIOHEADER StreamFormat(unsigned channels, unsigned bits) {
    MMAUDIOHEADER format;
    std::memset(&format, 0, sizeof format);
    format.mmXWAVHeader.WAVEHeader.usChannels = static_cast<USHORT>(channels);
    format.mmXWAVHeader.WAVEHeader.usBitsPerSample = static_cast<USHORT>(bits);
    return format;
}

// A record must reach through its frames field, so callers with a shorter, older record are served
// too. The caller sets struct_size before the call.
bool RecordFits(const wdf_block *pBlock) {
    return pBlock != nullptr && pBlock->struct_size >= offsetof(wdf_block, frames) + sizeof pBlock->frames;
}

// Builds a whole record locally, then gives the caller the part its struct_size covers. Fields
// that need a file around the block, such as offset, stay zero.
void FillJudgement(const uint8_t *pbHeader, uint32_t ulHeaderBytes, uint64_t ullBytes,
                   const WdfBlockJudgement &judgement, unsigned channels, unsigned bits, wdf_block *pOut) {
    wdf_block full;
    std::memset(&full, 0, sizeof full);
    full.struct_size = pOut->struct_size;
    full.kind = judgement.kind;
    full.reason = judgement.kind == WDF_KIND_REJECTED ? ReasonOf(static_cast<uint8_t>(judgement.verdict), false)
                                                      : WDF_REASON_NONE;
    full.bytes = ullBytes;
    // For example, 4096 delivered bytes of 16-bit stereo are 4096 / (2 * 2) = 1024 frames.
    full.frames = judgement.ulDeliveredBytes / (channels * (bits / 8));
    // The gap is worked out from a whole header. With fewer bytes the subtraction below would also
    // wrap, as ullBytes is then less than the header's size.
    if (ulHeaderBytes == WDF_BLOCK_HEADER_SIZE &&
        (judgement.kind == WDF_KIND_REJECTED || judgement.kind == WDF_KIND_TRUNCATED)) {
        const MMAUDIOHEADER format = StreamFormat(channels, bits);
        full.gap_frames = WdfBlockGapBytes(pbHeader, ullBytes - WDF_BLOCK_HEADER_SIZE, &format) / (channels * (bits / 8));
    }
    DescribeBlock(full.message, sizeof full.message, "the block", pbHeader, ulHeaderBytes,
                  static_cast<uint8_t>(judgement.kind), static_cast<uint8_t>(judgement.verdict), false, ullBytes,
                  full.frames, channels, bits);
    // The smaller size wins: a short record is not overrun, and the tail of a longer one is left
    // untouched.
    const size_t cb = pOut->struct_size < sizeof full ? pOut->struct_size : sizeof full;
    std::memcpy(pOut, &full, cb);
}

}  // namespace

}  // namespace wdflib

using namespace wdflib;

extern "C" {

// No length is passed, so header must point to WDF_BLOCK_HEADER_SIZE readable bytes. The payload
// is not looked at; the size reported is the one the header claims.
int wdf_judge_block(const void *header, unsigned channels, unsigned bits, wdf_block *block) {
    if (header == nullptr || !RecordFits(block) || !ValidStream(channels, bits)) return WDF_ERR_INVALID_ARGUMENT;
    const auto *pb = static_cast<const uint8_t *>(header);
    const MMAUDIOHEADER format = StreamFormat(channels, bits);
    const WdfBlockJudgement judgement = WdfJudgeBlock(pb, &format);
    FillJudgement(pb, WDF_BLOCK_HEADER_SIZE, WDF_BLOCK_HEADER_SIZE + uint64_t{WdfBlockPayloadLength(pb)}, judgement,
                  channels, bits, block);
    return WDF_OK;
}

// When the audio exceeds pcm_capacity, the call fails with the size needed in *pcm_bytes, so a
// capacity of 0 asks for the size. The judgement is filled on success alone.
int wdf_decode_block(const void *block, size_t block_bytes, unsigned channels, unsigned bits, void *pcm,
                     size_t pcm_capacity, size_t *pcm_bytes, wdf_block *judgement) {
    if ((block == nullptr && block_bytes > 0) || pcm_bytes == nullptr || !ValidStream(channels, bits) ||
        (judgement != nullptr && !RecordFits(judgement))) {
        return WDF_ERR_INVALID_ARGUMENT;
    }
    *pcm_bytes = 0;
    const auto *pb = static_cast<const uint8_t *>(block);
    const MMAUDIOHEADER format = StreamFormat(channels, bits);
    // A block that is whole is judged first, so that a buffer too small
    // costs no decoding.
    if (block_bytes >= WDF_BLOCK_HEADER_SIZE &&
        block_bytes >= WDF_BLOCK_HEADER_SIZE + uint64_t{WdfBlockPayloadLength(pb)}) {
        const WdfBlockJudgement first = WdfJudgeBlock(pb, &format);
        if (first.ulDeliveredBytes > pcm_capacity) {
            *pcm_bytes = first.ulDeliveredBytes;
            return WDF_ERR_INVALID_ARGUMENT;
        }
    }
    BYTE *pbPcm = nullptr;
    ULONG ulPcmBytes = 0;
    WdfBlockJudgement verdict{};
    const LONG lResult = WdfDecodeOneBlock(pb, block_bytes, &format, &pbPcm, &ulPcmBytes, &verdict);
    if (lResult < 0) return WDF_ERR_NO_MEMORY;
    // The early test is passed over for a block that is not whole, so the decoded size is checked
    // again before the copy. Each return from here on has to free the decoder's buffer.
    if (lResult > 0 && ulPcmBytes > pcm_capacity) {
        WdfFreeBlockPcm(pbPcm);
        *pcm_bytes = ulPcmBytes;
        return WDF_ERR_INVALID_ARGUMENT;
    }
    if (lResult > 0 && ulPcmBytes > 0) {
        // A null pcm passes as long as there is nothing to copy; here there is, and *pcm_bytes
        // stays 0.
        if (pcm == nullptr) {
            WdfFreeBlockPcm(pbPcm);
            return WDF_ERR_INVALID_ARGUMENT;
        }
        std::memcpy(pcm, pbPcm, ulPcmBytes);
    }
    WdfFreeBlockPcm(pbPcm);
    *pcm_bytes = lResult > 0 ? ulPcmBytes : 0;
    if (judgement != nullptr) {
        const uint32_t ulHeaderBytes = block_bytes < WDF_BLOCK_HEADER_SIZE ? static_cast<uint32_t>(block_bytes)
                                                                           : WDF_BLOCK_HEADER_SIZE;
        // DescribeBlock unpacks a full header, so a shorter block is copied over zeros: of a
        // 5-byte block, 11 bytes stay zero.
        uint8_t abHeader[WDF_BLOCK_HEADER_SIZE] = {};
        if (ulHeaderBytes > 0) std::memcpy(abHeader, pb, ulHeaderBytes);
        if (verdict.kind == WDF_KIND_TRUNCATED) verdict.ulDeliveredBytes = 0;
        // A truncated block counts the bytes given. Otherwise the header decides, so bytes behind
        // the block are left out: of 100 bytes given with a payload length of 40, the block is 56.
        const uint64_t ullBytes = verdict.kind == WDF_KIND_TRUNCATED
                                      ? block_bytes
                                      : WDF_BLOCK_HEADER_SIZE + uint64_t{WdfBlockPayloadLength(pb)};
        FillJudgement(abHeader, ulHeaderBytes, ullBytes, verdict, channels, bits, judgement);
    }
    return WDF_OK;
}

}  // extern "C"
