// 8-bit "PACK" blocks: one unsigned PCM byte per 4-bit code, two codes per
// code byte (low nibble first; in stereo low = left, high = right), no
// direction bytes. The running values start at the low bytes of first0
// and first1.
#include <cstddef>
#include <cstdint>

#include "block_sizes.h"
#include "byte_order.h"
#include "code_step.h"
#include "codec.h"
#include "codec_buffer.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace {

struct WdfStepTable8 {
    WdfCodeStep aStep[16];
};

constexpr WdfStepTable8 WdfMakeStepTable8() {
    WdfStepTable8 table{};
    for (unsigned c = 0; c < 16; ++c) table.aStep[c] = WdfCodeStep8(c);
    return table;
}

constexpr WdfStepTable8 kSteps8 = WdfMakeStepTable8();

// Running values are kept in 32 bits without masking: only their low byte
// is meaningful (steps are modulo 256 and carries only move upwards), and
// the store drops the rest.
inline uint32_t WdfApplyNibble8(uint32_t v, uint32_t c) { return WdfApplyStep(v, kSteps8.aStep[c & 15U]); }

// The two PCM bytes of code byte c: (left, right) in stereo, two
// successive samples in mono.
template <bool fStereo>
inline uint32_t WdfDecodeCodeByte8(uint32_t c, uint32_t *pa, uint32_t *pb) {
    uint32_t first;
    uint32_t second;
    if constexpr (fStereo) {
        first = *pa = WdfApplyNibble8(*pa, c);
        second = *pb = WdfApplyNibble8(*pb, c >> 4);
    } else {
        first = *pa = WdfApplyNibble8(*pa, c);
        second = *pa = WdfApplyNibble8(*pa, c >> 4);
    }
    return (first & 0xFFU) | ((second & 0xFFU) << 8);
}

template <bool fStereo>
void WdfDecode8BitCodes(const WdfDecodePlan &plan, uint32_t a, uint32_t b, BYTE *pbOut) {
    const BYTE *pbCodes = plan.pbCodes;
    const ULONG n = plan.ulCodeCount;
    ULONG j = 0;
    // Four code bytes at a time, stored as two 32-bit values.
    for (; j + 4 <= n; j += 4) {
        const uint32_t ulCodes = WdfGetLe32(pbCodes + j);
        const uint32_t ul0 = WdfDecodeCodeByte8<fStereo>(ulCodes, &a, &b);
        const uint32_t ul1 = WdfDecodeCodeByte8<fStereo>(ulCodes >> 8, &a, &b);
        const uint32_t ul2 = WdfDecodeCodeByte8<fStereo>(ulCodes >> 16, &a, &b);
        const uint32_t ul3 = WdfDecodeCodeByte8<fStereo>(ulCodes >> 24, &a, &b);
        WdfPutLe32(pbOut + 2 * j, ul0 | (ul1 << 16));
        WdfPutLe32(pbOut + 2 * j + 4, ul2 | (ul3 << 16));
    }
    for (; j < n; ++j) WdfPutLe16(pbOut + 2 * j, static_cast<uint16_t>(WdfDecodeCodeByte8<fStereo>(pbCodes[j], &a, &b)));
}

// Codes for eight input bytes, nibble t at bits 4t: all against *pa in
// mono, even bytes against *pa and odd bytes against *pb in stereo.
template <bool fStereo>
inline uint32_t WdfEncodeGroup8(const BYTE *pbIn, uint32_t *pa, uint32_t *pb) {
    uint32_t ulCodes = 0;
    for (unsigned t = 0; t < 8; ++t) {
        uint32_t *pRun = (fStereo && (t & 1U) != 0) ? pb : pa;
        ulCodes |= WdfChooseCode8(pbIn[t], pRun) << (4 * t);
    }
    return ulCodes;
}

template <bool fStereo>
void WdfEncode8BitCodes(const BYTE *pbIn, ULONG ulGroups, uint32_t a, uint32_t b, BYTE *pbCodes) {
    for (ULONG g = 0; g < ulGroups; ++g) WdfPutLe32(pbCodes + 4 * g, WdfEncodeGroup8<fStereo>(pbIn + 8 * g, &a, &b));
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
    const uint32_t a = pbIn[0];
    const uint32_t b = in->ulLength > 1 ? pbIn[1] : 0;
    const WdfBlockHeader header = {WDF_FOURCC_PACK, static_cast<USHORT>(a), static_cast<USHORT>(b), plan.ulCodeCount, 0};
    WdfPackBlockHeader(&header, pbBlock);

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
