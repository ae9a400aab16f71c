// 16-bit "PACK" blocks, and the payload loop that "PAC2" blocks share.
//
// Per code byte the two codes act on the 32-bit accumulator A; each code
// is a table step (see code_step.h), looked up from the code byte and its
// two direction bits, so the loop carrying A is three operations long in
// stereo and has no branch. Code bytes come four at a time with their one
// direction byte; both halves of A become signed PCM by one XOR and are
// stored as one 32-bit little-endian value.
#include "decode16.h"

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "code_step.h"
#include "codec_buffer.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace {

// Index of a code byte c with its direction bits d (bit 0: low nibble,
// bit 1: high nibble).
constexpr unsigned WdfPairIndex(unsigned c, unsigned d) { return c | (d << 8); }
// Index of one nibble k with its direction bit.
constexpr unsigned WdfNibbleIndex(unsigned k, unsigned fDown) { return k | (fDown << 4); }

struct WdfStepTables16 {
    WdfCodeStep aPair[1024];  // both codes of a stereo code byte, as one step
    WdfCodeStep aLow[32];     // one code on the low half
    WdfCodeStep aHigh[32];    // one code on the high half
};

constexpr WdfStepTables16 WdfMakeStepTables16() {
    WdfStepTables16 tables{};
    for (unsigned k = 0; k < 16; ++k) {
        for (unsigned fDown = 0; fDown < 2; ++fDown) {
            tables.aLow[WdfNibbleIndex(k, fDown)] = WdfCodeStep16(k, fDown != 0, 0);
            tables.aHigh[WdfNibbleIndex(k, fDown)] = WdfCodeStep16(k, fDown != 0, 16);
        }
    }
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned d = 0; d < 4; ++d) {
            tables.aPair[WdfPairIndex(c, d)] = WdfCombineSteps(tables.aLow[WdfNibbleIndex(c & 15U, d & 1U)],
                                                               tables.aHigh[WdfNibbleIndex(c >> 4, d >> 1)]);
        }
    }
    return tables;
}

constexpr WdfStepTables16 kSteps16 = WdfMakeStepTables16();

// Applies code byte c with direction bits d to A, stores its PCM at pbOut
// and returns the accumulator for the next code byte.
template <bool fStereo, bool fPac2>
inline uint32_t WdfDecodeCodeByte16(uint32_t A, uint32_t c, uint32_t d, BYTE *pbOut) {
    if constexpr (fStereo) {
        A = WdfApplyStep(A, kSteps16.aPair[WdfPairIndex(c, d)]);
        const uint32_t F = A ^ WDF_OFFSET_BINARY_PAIR;
        WdfPutLe32(pbOut, F);
        if constexpr (fPac2) WdfPutLe32(pbOut + 4, F);
        return A;
    } else {
        // Mono: the low half's result is copied into the high half by OR,
        // so bits that a carry or borrow left there stay set.
        uint32_t x = WdfApplyStep(A, kSteps16.aLow[WdfNibbleIndex(c & 15U, d & 1U)]);
        x |= x << 16;
        x = WdfApplyStep(x, kSteps16.aHigh[WdfNibbleIndex(c >> 4, d >> 1)]);
        const uint32_t F = x ^ WDF_OFFSET_BINARY_PAIR;
        if constexpr (fPac2) {
            WdfPutLe32(pbOut, (F & 0xFFFFU) * 0x10001U);
            WdfPutLe32(pbOut + 4, (F >> 16) * 0x10001U);
        } else {
            WdfPutLe32(pbOut, F);
        }
        return x >> 16;
    }
}

template <bool fStereo, bool fPac2>
void WdfDecode16BitCodes(const WdfDecodePlan &plan, uint32_t A, BYTE *pbOut) {
    constexpr ULONG kPcmPerCode = fPac2 ? WDF_PCM_PER_CODE_PAC2 : WDF_PCM_PER_CODE_PACK;
    const BYTE *pbCodes = plan.pbCodes;
    const BYTE *pbDirections = plan.pbDirections;
    const ULONG ulGroups = plan.ulCodeCount / 4;
    for (ULONG g = 0; g < ulGroups; ++g) {
        const uint32_t ulCodes = WdfGetLe32(pbCodes + 4 * g);
        const uint32_t d = pbDirections[g];
        BYTE *pb = pbOut + 4 * kPcmPerCode * g;
        A = WdfDecodeCodeByte16<fStereo, fPac2>(A, ulCodes & 0xFFU, d & 3U, pb);
        A = WdfDecodeCodeByte16<fStereo, fPac2>(A, (ulCodes >> 8) & 0xFFU, (d >> 2) & 3U, pb + kPcmPerCode);
        A = WdfDecodeCodeByte16<fStereo, fPac2>(A, (ulCodes >> 16) & 0xFFU, (d >> 4) & 3U, pb + 2 * kPcmPerCode);
        A = WdfDecodeCodeByte16<fStereo, fPac2>(A, ulCodes >> 24, d >> 6, pb + 3 * kPcmPerCode);
    }
    // A codeCount that is not a multiple of 4: the last direction byte
    // serves the remaining code bytes; its upper bits belong to no code.
    const ULONG ulRest = plan.ulCodeCount % 4;
    if (ulRest != 0) {
        const uint32_t d = pbDirections[ulGroups];
        for (ULONG i = 0; i < ulRest; ++i) {
            const ULONG j = 4 * ulGroups + i;
            A = WdfDecodeCodeByte16<fStereo, fPac2>(A, pbCodes[j], (d >> (2 * i)) & 3U, pbOut + kPcmPerCode * j);
        }
    }
}

}  // namespace

void WdfDecode16BitPayload(const BYTE *pbBlock, const WdfDecodePlan &plan, bool fPac2, BYTE *pbOut) {
    const uint32_t ulFirst0 = WdfGetLe16(pbBlock + offsetof(WdfBlockHeader, first0));
    const uint32_t ulFirst1 = WdfGetLe16(pbBlock + offsetof(WdfBlockHeader, first1));
    if (plan.fStereo) {
        const uint32_t A = ulFirst0 | (ulFirst1 << 16);
        if (fPac2) {
            WdfDecode16BitCodes<true, true>(plan, A, pbOut);
        } else {
            WdfDecode16BitCodes<true, false>(plan, A, pbOut);
        }
    } else if (fPac2) {
        WdfDecode16BitCodes<false, true>(plan, ulFirst0, pbOut);
    } else {
        WdfDecode16BitCodes<false, false>(plan, ulFirst0, pbOut);
    }
}

ULONG WdfDecode16BitBlock(CodecBuffer *out, const CodecBuffer *in, bool fPac2) {
    WdfDecodePlan plan;
    const ULONG ulResult = WdfPlanBlockDecode(in, fPac2 ? WDF_PCM_PER_CODE_PAC2 : WDF_PCM_PER_CODE_PACK, &plan);
    if (ulResult != WDF_CODEC_OK) return WdfFailCodecOutput(out, ulResult);
    BYTE *pbOut = static_cast<BYTE *>(WdfAllocBlock(plan.ulRequest));
    if (pbOut == nullptr) return WdfFailCodecOutput(out, WDF_CODEC_NO_MEMORY);
    WdfDecode16BitPayload(in->pData, plan, fPac2, pbOut);
    out->pData = pbOut;
    out->ulLength = plan.ulPcmLength;
    return WDF_CODEC_OK;
}

ULONG WdfDecodeBlock(CodecBuffer *out, const CodecBuffer *in) {
    if (!WdfCopyCodecHeader(out, in)) return WDF_CODEC_BAD_INPUT;
    if (WdfCodecBits(in) != 16) return WdfDecode8BitBlock(out, in);
    if (in->pData == nullptr) return WDF_CODEC_BAD_INPUT;
    if (!WdfFourccAt(in->pData, "PACK")) return WdfDecodePac2Block(out, in);
    return WdfDecode16BitBlock(out, in, false);
}
