// block_start.h - what opens every encoded block: the running values it
// starts from, taken from its first two samples, and its 16-byte header.
// Internal to codec/.
#ifndef WDF_CODEC_BLOCK_START_H
#define WDF_CODEC_BLOCK_START_H

#include <cstdint>

#include "block_sizes.h"
#include "byte_order.h"
#include "mmio.h"

// Turns a signed 16-bit sample into the offset-binary running value the
// codes step, and back.
constexpr uint32_t WDF_SIGN_FLIP_16 = 0x8000U;

// The running value of the sample at pb: 16-bit samples sign-flipped,
// 8-bit samples (unsigned already) as they are.
template <bool f16Bit>
inline uint32_t WdfRunningValueAt(const BYTE *pb) {
    if constexpr (f16Bit) return WdfGetLe16(pb) ^ WDF_SIGN_FLIP_16;
    return pb[0];
}

// The values a block starts from: the first two samples of its input (two
// channels' first frame, or a mono stream's first two samples). Bytes that
// an input shorter than two samples lacks count as zero; such a block holds
// no codes.
struct WdfBlockStart {
    uint32_t aulFirst[2];
};
WdfBlockStart WdfBlockStartOf(const BYTE *pbPcm, ULONG ulLength, bool f16Bit);

// Writes the header of a block with this marker, start and plan at pbBlock.
void WdfWriteBlockHeader(BYTE *pbBlock, FOURCC marker, const WdfBlockStart &start, const WdfEncodePlan &plan);

#endif
