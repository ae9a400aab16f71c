// 16-bit "PACK" blocks, and the payload loop that "PAC2" blocks share.
//
// Per code byte the two codes act on the 32-bit accumulator A; each code
// is a table step (see code_step.h), looked up from the code byte and its
// two direction bits, so the loop carrying A has no branch on it and is
// three operations long in stereo, four or five in mono (two samples).
// Code bytes are taken four at a time with their one direction byte; both
// halves of A become signed PCM by one XOR and are stored as one 32-bit
// little-endian value. "PAC2" writes each stereo frame twice, or each mono
// sample twice in succession.
#include "decode16.h"

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "byte_order.h"
#include "code_step.h"
#include "codec_descriptor.h"
#include "fast_le.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace {

// Steps are looked up by the code byte c together with its two direction
// bits d (bit 0: low nibble, bit 1: high nibble): index c | d << 8. The
// tables are arrays of each field, so one base and a scaled index reach
// all three.
constexpr unsigned WdfStepIndex(unsigned c, unsigned d) { return c | (d << 8); }

// Mono looks its two codes up in small tables (the running value's chain
// is long there, and small tables keep the lookups in the nearest cache):
// the low nibble's code by index & 0x10F (nibble and direction bit 0), the
// high nibble's by index >> 4 (nibble, direction bits 0 and 1; bit 0 is
// ignored). Mono steps are single steps, in the shorter (A | or) + add
// form (WdfOrThenAdd).
constexpr unsigned WdfLowIndex(unsigned ulIndex) { return ulIndex & 0x10FU; }
constexpr unsigned WdfHighIndex(unsigned ulIndex) { return ulIndex >> 4; }

template <unsigned kEntries>
struct WdfStepTable16 {
    uint32_t aulAdd[kEntries];
    uint32_t aulSet[kEntries];
    uint32_t aulKeep[kEntries];
};

template <unsigned kEntries, typename T>
struct WdfOrAddTable16 {
    T aulOr[kEntries];
    T aulAdd[kEntries];
};

struct WdfStepTables16 {
    WdfStepTable16<1024> pair;  // stereo: both codes of the byte as one step
    WdfOrAddTable16<0x110, uint64_t> low;  // mono: the low nibble's code, 16 bits up (see below)
    WdfOrAddTable16<64, uint32_t> high;    // mono: the high nibble's code on the high half
    // Index bits of the four code bytes a direction byte serves: entry
    // [dir][i] is the direction pair of code byte i, shifted into place.
    uint32_t aulDirectionIndex[256][4];
};

template <unsigned kEntries>
constexpr void WdfPutStep(WdfStepTable16<kEntries> &table, unsigned ulIndex, const WdfCodeStep &step) {
    table.aulAdd[ulIndex] = step.ulAdd;
    table.aulSet[ulIndex] = step.ulSet;
    table.aulKeep[ulIndex] = step.ulKeep;
}

template <unsigned kEntries>
constexpr void WdfPutStep(WdfOrAddTable16<kEntries, uint32_t> &table, unsigned ulIndex, const WdfOrAddStep &step) {
    table.aulOr[ulIndex] = step.ulOr;
    table.aulAdd[ulIndex] = step.ulAdd;
}

// A low-half step moved up by 16 bits in 64-bit arithmetic: the add keeps
// its sign, the mask moves with it.
template <unsigned kEntries>
constexpr void WdfPutRaisedStep(WdfOrAddTable16<kEntries, uint64_t> &table, unsigned ulIndex, const WdfOrAddStep &step) {
    table.aulOr[ulIndex] = static_cast<uint64_t>(step.ulOr) << 16;
    table.aulAdd[ulIndex] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(step.ulAdd)) * 65536);
}

constexpr WdfStepTables16 WdfMakeStepTables16() {
    WdfStepTables16 tables{};
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned d = 0; d < 4; ++d) {
            const WdfCodeStep low = WdfCodeStep16(c & 15U, (d & 1U) != 0, 0);
            const WdfCodeStep high = WdfCodeStep16(c >> 4, (d >> 1) != 0, 16);
            const unsigned ulIndex = WdfStepIndex(c, d);
            WdfPutStep(tables.pair, ulIndex, WdfCombineSteps(low, high));
            WdfPutRaisedStep(tables.low, WdfLowIndex(ulIndex), WdfOrThenAdd(low));
            WdfPutStep(tables.high, WdfHighIndex(ulIndex), WdfOrThenAdd(high));
        }
    }
    for (unsigned dir = 0; dir < 256; ++dir) {
        for (unsigned i = 0; i < 4; ++i) tables.aulDirectionIndex[dir][i] = WdfStepIndex(0, (dir >> (2 * i)) & 3U);
    }
    return tables;
}

constexpr WdfStepTables16 kSteps16 = WdfMakeStepTables16();

template <unsigned kEntries>
inline uint32_t WdfApplyTableStep(uint32_t A, const WdfStepTable16<kEntries> &table, uint32_t ulIndex) {
    return ((A + table.aulAdd[ulIndex]) | table.aulSet[ulIndex]) & table.aulKeep[ulIndex];
}

// The two 16-bit samples of F each written twice: F0 F0 F1 F1. SSE2
// interleaves them in one instruction, which keeps the mono "PAC2" loop
// as short as the "PACK" one; elsewhere two multiplies.
inline void WdfStoreSamplesTwice(BYTE *pbOut, uint32_t F) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i v = _mm_cvtsi32_si128(static_cast<int>(F));
    WdfStoreLe64(pbOut, static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpacklo_epi16(v, v))));
#else
    WdfStoreLe32(pbOut, (F & 0xFFFFU) * 0x10001U);
    WdfStoreLe32(pbOut + 4, (F >> 16) * 0x10001U);
#endif
}

// Applies the code byte of step index ulIndex to A, stores its PCM at
// pbOut and returns the accumulator for the next code byte. In mono,
// fLowTopBit false says that the low nibble's exponent is not 15, so its
// step is a plain add (its OR mask is 0).
template <bool fStereo, bool fPac2, bool fLowTopBit = true>
inline uint32_t WdfDecodeCodeByte16(uint32_t A, uint32_t ulIndex, BYTE *pbOut) {
    if constexpr (fStereo) {
        A = WdfApplyTableStep(A, kSteps16.pair, ulIndex);
        const uint32_t F = A ^ WDF_OFFSET_BINARY_PAIR;
        WdfStoreLe32(pbOut, F);
        if constexpr (fPac2) WdfStoreLe32(pbOut + 4, F);  // the frame twice
        return A;
    } else {
        // Mono. Here A is kept 16 bits up: bits 16-31 hold the running
        // value (the sample of the last high nibble); bits 0-15 are left
        // over, and no step reaches them or carries out of them, for every
        // step here moves by a multiple of 2^16. The low nibble's code is
        // applied 16 bits up in 64 bits, so bits 16-47 of W are exactly the
        // 32-bit accumulator after it, carry or borrow into the high half
        // included; that saves the shift of the running value down. The
        // copy of the low half into the high half is then an OR of the
        // accumulator with W itself, whose bits 16-31 are that low half,
        // and the high nibble's code acts on the high half; bits 0-15 of
        // the result are left over again. The chain that carries the
        // running value is five operations long, four without the low
        // nibble's OR.
        uint64_t W = A;
        if constexpr (fLowTopBit) W |= kSteps16.low.aulOr[WdfLowIndex(ulIndex)];
        W += kSteps16.low.aulAdd[WdfLowIndex(ulIndex)];
        const auto ulAccumulator = static_cast<uint32_t>(W >> 16);  // low half: the first sample
        const uint32_t y = (ulAccumulator | (static_cast<uint32_t>(W) | kSteps16.high.aulOr[WdfHighIndex(ulIndex)])) +
                           kSteps16.high.aulAdd[WdfHighIndex(ulIndex)];
        // The first sample from the accumulator, the second from y.
        const uint32_t F = (((ulAccumulator ^ y) & 0xFFFFU) ^ y) ^ WDF_OFFSET_BINARY_PAIR;
        if constexpr (fPac2) {
            WdfStoreSamplesTwice(pbOut, F);
        } else {
            WdfStoreLe32(pbOut, F);
        }
        return y;
    }
}

// Four code bytes at pb and the direction indices of their direction byte.
template <bool fStereo, bool fPac2, bool fLowTopBit>
inline uint32_t WdfDecodeGroup16(uint32_t A, const BYTE *pb, const uint32_t *pulDir, BYTE *pbPcm) {
    constexpr ULONG kPcmPerCode = fPac2 ? WDF_PCM_PER_CODE_PAC2 : WDF_PCM_PER_CODE_PACK;
    A = WdfDecodeCodeByte16<fStereo, fPac2, fLowTopBit>(A, pb[0] | pulDir[0], pbPcm);
    A = WdfDecodeCodeByte16<fStereo, fPac2, fLowTopBit>(A, pb[1] | pulDir[1], pbPcm + kPcmPerCode);
    A = WdfDecodeCodeByte16<fStereo, fPac2, fLowTopBit>(A, pb[2] | pulDir[2], pbPcm + 2 * kPcmPerCode);
    return WdfDecodeCodeByte16<fStereo, fPac2, fLowTopBit>(A, pb[3] | pulDir[3], pbPcm + 3 * kPcmPerCode);
}

// Whether a low nibble of the four code bytes at pb is 15: a zero byte in
// the complemented low nibbles, found without a loop.
inline bool WdfHasLowExponent15(const BYTE *pb) {
    const uint32_t ulMissing = ~WdfGetLe32(pb) & 0x0F0F0F0FU;
    return ((ulMissing - 0x01010101U) & ~ulMissing & 0x80808080U) != 0;
}

template <bool fStereo, bool fPac2>
void WdfDecode16BitCodes(const WdfDecodePlan &plan, uint32_t A, BYTE *pbOut) {
    constexpr ULONG kPcmPerCode = fPac2 ? WDF_PCM_PER_CODE_PAC2 : WDF_PCM_PER_CODE_PACK;
    const BYTE *pbCodes = plan.pbCodes;
    const BYTE *pbDirections = plan.pbDirections;
    const ULONG ulGroups = plan.ulCodeCount / 4;
    // Four code bytes and the direction byte that serves them. Mono takes
    // the shorter chain for groups without a low exponent 15 (in music
    // about one group in fifty has one). The test reads code bytes only,
    // never the running value, so it is settled long before the chain
    // gets there and a wrong guess is cheap: blocks with every other
    // group of either kind decode as fast.
    for (ULONG g = 0; g < ulGroups; ++g) {
        const uint32_t *pulDir = kSteps16.aulDirectionIndex[pbDirections[g]];
        const BYTE *pb = pbCodes + 4 * g;
        BYTE *pbPcm = pbOut + 4 * kPcmPerCode * g;
        if (fStereo || WdfHasLowExponent15(pb)) {
            A = WdfDecodeGroup16<fStereo, fPac2, true>(A, pb, pulDir, pbPcm);
        } else {
            A = WdfDecodeGroup16<fStereo, fPac2, false>(A, pb, pulDir, pbPcm);
        }
    }
    // A codeCount that is not a multiple of 4: the last direction byte
    // serves the remaining code bytes; its upper bits belong to no code.
    const ULONG ulRest = plan.ulCodeCount % 4;
    if (ulRest != 0) {
        const uint32_t *pulDir = kSteps16.aulDirectionIndex[pbDirections[ulGroups]];
        for (ULONG i = 0; i < ulRest; ++i) {
            const ULONG j = 4 * ulGroups + i;
            A = WdfDecodeCodeByte16<fStereo, fPac2>(A, pbCodes[j] | pulDir[i], pbOut + kPcmPerCode * j);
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
        // Mono keeps its running value 16 bits up (WdfDecodeCodeByte16).
        WdfDecode16BitCodes<false, true>(plan, ulFirst0 << 16, pbOut);
    } else {
        WdfDecode16BitCodes<false, false>(plan, ulFirst0 << 16, pbOut);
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
