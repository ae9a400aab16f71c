// 8-bit "PACK" blocks: one unsigned PCM byte per 4-bit code, two codes per
// code byte (low nibble first; in stereo low = left, high = right), no
// direction bytes. The running values start at the low bytes of first0
// and first1.
#include <cstddef>
#include <cstdint>

#include "block_sizes.h"
#include "block_start.h"
#include "byte_order.h"
#include "code_step.h"
#include "codec.h"
#include "codec_descriptor.h"
#include "fast_le.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace {

// Steps by code byte, as arrays of each field. Mono applies the low
// nibble's code, then the high nibble's, to one clean byte value. Stereo
// keeps both channels in one register, R = right << 24 | 0x80 << 16 |
// left << 8: the byte 0x80 between them is a guard that absorbs the carry
// or borrow of the left channel's step (one step moves it by at most 1),
// so both codes of a code byte are one step on R, whose masks also put the
// guard back.
struct WdfStepTable8 {
    uint32_t aulAdd[256];
    uint32_t aulSet[256];
    uint32_t aulKeep[256];
};

struct WdfStepTables8 {
    WdfStepTable8 low;   // mono: low nibble
    WdfStepTable8 high;  // mono: high nibble
    WdfStepTable8 pair;  // stereo: both nibbles on R
};

constexpr uint32_t kStereoGuard8 = 0x80U << 16;

constexpr void WdfPutStep8(WdfStepTable8 &table, unsigned c, const WdfCodeStep &step) {
    table.aulAdd[c] = step.ulAdd;
    table.aulSet[c] = step.ulSet;
    table.aulKeep[c] = step.ulKeep;
}

constexpr WdfStepTables8 WdfMakeStepTables8() {
    WdfStepTables8 tables{};
    for (unsigned c = 0; c < 256; ++c) {
        WdfPutStep8(tables.low, c, WdfCodeStep8(c & 15U));
        WdfPutStep8(tables.high, c, WdfCodeStep8(c >> 4));
        const WdfCodeStep left = WdfCodeStep8(c & 15U, 8);
        const WdfCodeStep right = WdfCodeStep8(c >> 4, 24);
        WdfPutStep8(tables.pair, c,
                    {left.ulAdd + right.ulAdd, left.ulSet | right.ulSet | kStereoGuard8,
                     left.ulKeep | right.ulKeep | kStereoGuard8});
    }
    return tables;
}

constexpr WdfStepTables8 kSteps8 = WdfMakeStepTables8();

inline uint32_t WdfApplyTableStep8(uint32_t v, const WdfStepTable8 &table, uint32_t c) {
    return ((v + table.aulAdd[c]) | table.aulSet[c]) & table.aulKeep[c];
}

// The two PCM bytes of code byte c as a 16-bit value, first byte low:
// (left, right) in stereo, from R in *pa; two successive samples in mono.
template <bool fStereo>
inline uint32_t WdfDecodeCodeByte8(uint32_t c, uint32_t *pa) {
    if constexpr (fStereo) {
        const uint32_t R = *pa = WdfApplyTableStep8(*pa, kSteps8.pair, c);
        return ((R >> 8) & 0xFFU) | ((R >> 16) & 0xFF00U);
    } else {
        const uint32_t first = WdfApplyTableStep8(*pa, kSteps8.low, c);
        *pa = WdfApplyTableStep8(first, kSteps8.high, c);
        return first | (*pa << 8);
    }
}

template <bool fStereo>
void WdfDecode8BitCodes(const WdfDecodePlan &plan, uint32_t a, uint32_t b, BYTE *pbOut) {
    const BYTE *pbCodes = plan.pbCodes;
    const ULONG n = plan.ulCodeCount;
    uint32_t v = fStereo ? (b << 24) | kStereoGuard8 | (a << 8) : a;
    ULONG j = 0;
    // Four code bytes at a time, stored as one 64-bit value.
    for (; j + 4 <= n; j += 4) {
        const uint64_t ull0 = WdfDecodeCodeByte8<fStereo>(pbCodes[j], &v);
        const uint64_t ull1 = WdfDecodeCodeByte8<fStereo>(pbCodes[j + 1], &v);
        const uint64_t ull2 = WdfDecodeCodeByte8<fStereo>(pbCodes[j + 2], &v);
        const uint64_t ull3 = WdfDecodeCodeByte8<fStereo>(pbCodes[j + 3], &v);
        WdfStoreLe64(pbOut + 2 * j, ull0 | (ull1 << 16) | (ull2 << 32) | (ull3 << 48));
    }
    for (; j < n; ++j) WdfPutLe16(pbOut + 2 * j, static_cast<uint16_t>(WdfDecodeCodeByte8<fStereo>(pbCodes[j], &v)));
}

// Codes for eight input bytes, nibble t at bits 4t: all against *pa in
// mono, even bytes against *pa and odd bytes against *pb in stereo. The
// running values are carried as WdfChooseCode8's offsets.
template <bool fStereo>
inline uint32_t WdfEncodeGroup8(const BYTE *pbIn, int64_t *pa, int64_t *pb) {
    uint32_t ulCodes = 0;
#pragma GCC unroll 8
    for (unsigned t = 0; t < 8; ++t) {
        int64_t *pRun = (fStereo && (t & 1U) != 0) ? pb : pa;
        ulCodes |= WdfChooseCode8(pbIn[t], pRun) << (4 * t);
    }
    return ulCodes;
}

template <bool fStereo>
void WdfEncode8BitCodes(const BYTE *pbIn, ULONG ulGroups, uint32_t a, uint32_t b, BYTE *pbCodes) {
    int64_t llRunA = WdfChaseOffset8(a);
    int64_t llRunB = WdfChaseOffset8(b);
    for (ULONG g = 0; g < ulGroups; ++g) {
        WdfStoreLe32(pbCodes + 4 * g, WdfEncodeGroup8<fStereo>(pbIn + 8 * g, &llRunA, &llRunB));
    }
}

}  // namespace

ULONG WdfDecode8BitBlock(CodecBuffer *out, const CodecBuffer *in) {
    if (!WdfCopyCodecHeader(out, in)) return WDF_CODEC_BAD_INPUT;
    if (in->pData == nullptr) return WDF_CODEC_BAD_INPUT;
    if (!WdfFourccAt(in->pData, "PACK")) return WDF_CODEC_BAD_MARKER;

    WdfDecodePlan plan;
    const ULONG ulResult = WdfPlanBlockDecode(in, WDF_PCM_PER_CODE_8BIT, &plan);
    if (ulResult != WDF_CODEC_OK) return WdfFailCodecOutput(out, ulResult);
    BYTE *pbOut = static_cast<BYTE *>(WdfAllocBlock(plan.ulRequest));
    if (pbOut == nullptr) return WdfFailCodecOutput(out, WDF_CODEC_NO_MEMORY);

    const uint32_t a = in->pData[offsetof(WdfBlockHeader, first0)];  // low bytes only
    const uint32_t b = in->pData[offsetof(WdfBlockHeader, first1)];
    if (plan.fStereo) {
        WdfDecode8BitCodes<true>(plan, a, b, pbOut);
    } else {
        WdfDecode8BitCodes<false>(plan, a, b, pbOut);
    }
    out->pData = pbOut;
    out->ulLength = plan.ulPcmLength;
    return WDF_CODEC_OK;
}

ULONG WdfEncode8BitBlock(CodecBuffer *out, const CodecBuffer *in) {
    if (!WdfCopyCodecHeader(out, in)) return WDF_CODEC_BAD_INPUT;
    if (WdfCodecBits(in) != 8 || in->pData == nullptr || in->ulLength == 0) return WDF_CODEC_BAD_INPUT;
    const USHORT usChannels = WdfCodecChannels(in);
    if (!WdfIsCodecChannelCount(usChannels)) return WDF_CODEC_BAD_INPUT;

    const WdfEncodePlan plan = WdfPlanEncode8Bit(in->ulLength);
    BYTE *pbBlock = static_cast<BYTE *>(WdfAllocBlock(plan.ulRequest));
    if (pbBlock == nullptr) return WdfFailCodecOutput(out, WDF_CODEC_NO_MEMORY);

    const BYTE *pbIn = in->pData;
    // A one-byte input has no second value; its block holds no codes.
    const WdfBlockStart start = WdfBlockStartOf(pbIn, in->ulLength, false);
    WdfWriteBlockHeader(pbBlock, WDF_FOURCC_PACK, start, plan);
    const uint32_t a = start.aulFirst[0];
    const uint32_t b = start.aulFirst[1];

    BYTE *pbCodes = pbBlock + WDF_BLOCK_HEADER_SIZE;
    if (usChannels == 2) {
        WdfEncode8BitCodes<true>(pbIn, plan.ulGroupCount, a, b, pbCodes);
    } else {
        WdfEncode8BitCodes<false>(pbIn, plan.ulGroupCount, a, b, pbCodes);
    }

    out->pData = pbBlock;
    out->ulLength = plan.ulBlockLength;
    WdfNormalizeAudioHeader(out->pHeader, plan.ulBlockLength);
    return WDF_CODEC_OK;
}
