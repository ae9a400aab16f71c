// Level 1: each code moves the running value to the reachable value
// nearest to its sample, overshooting the sample when that is nearer.
//
// Codes are made eight at a time, as the standard encoder makes them:
// four code bytes and, for 16-bit blocks, their direction byte. In stereo
// the codes alternate between the channels.
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "block_start.h"
#include "byte_order.h"
#include "search_encoder.h"

namespace {


// Input byte offset of code t (0-7) within its group of eight codes, and
// of the dropped sample that a PAC2 code also stands for.
template <bool f16Bit, bool fStereo, bool fPac2>
constexpr unsigned WdfGroupOffset(unsigned t) {
    if constexpr (!f16Bit) return t;
    if constexpr (!fPac2) return 2 * t;
    if constexpr (fStereo) return 8 * (t / 2) + 2 * (t & 1U);
    return 4 * t;
}
template <bool fStereo>
constexpr unsigned WdfPairOffset() {
    return fStereo ? 4 : 2;
}

// Moves *pulRun to the value nearest to the target that one code reaches,
// and returns that code's exponent, with its direction in *pfDown. The
// target is given doubled (twice the sample, or the sum of a PAC2 pair),
// so that a pair's mean needs no rounding. Running values stay within
// 0..kMax: a step that would leave the range is never taken, which also
// never takes a blocked step. Branch-free, for the signs of audio are not
// predictable.
template <uint32_t kMax>
inline uint32_t WdfMoveNearest(uint32_t ulTarget2, uint32_t *pulRun, uint32_t *pfDown) {
    constexpr uint32_t kHalf = (kMax + 1) / 2;
    constexpr uint32_t kExponentMask = kMax == 0xFFFFU ? 15U : 7U;
    const uint32_t p = *pulRun;
    const int32_t d2 = static_cast<int32_t>(ulTarget2) - static_cast<int32_t>(2 * p);
    const auto s = static_cast<uint32_t>(d2 >> 31);  // all ones when the target is below
    const auto m2 = static_cast<uint32_t>(std::abs(d2));
    const uint32_t m = m2 >> 1;
    const uint32_t w = 31U ^ static_cast<uint32_t>(std::countl_zero(m * 2U + 1U));  // bit_width(m)
    const uint32_t ulLow = (1U << w) >> 1;  // largest power of two not above m; 0 when m is 0
    const uint32_t ulHigh = ulLow << 1;
    const uint32_t fMove = m != 0;
    // The overshoot must stay in range (a negative value wraps above kMax).
    const uint32_t ulHighValue = p + ((ulHigh ^ s) - s);
    const uint32_t fHigh = fMove & static_cast<uint32_t>(ulHighValue <= kMax) &
                           static_cast<uint32_t>(2 * ulHigh - m2 < m2 - 2 * ulLow);
    const uint32_t ulStep = ulLow << fHigh;
    *pulRun = p + ((ulStep ^ s) - s);
    // No move is the no-change code: the largest exponent in its blocked
    // direction (down below the middle, up from it).
    *pfDown = (fMove & s) | ((fMove ^ 1U) & static_cast<uint32_t>(p < kHalf));
    return (w - 1U + fHigh) & kExponentMask;
}

template <bool f16Bit>
inline uint32_t WdfReadSample(const BYTE *pb) {
    return WdfRunningValueAt<f16Bit>(pb);
}

// The doubled target of code t of a group.
template <bool f16Bit, bool fStereo, bool fPac2>
inline uint32_t WdfGroupTarget(const BYTE *pbGroup, unsigned t) {
    const BYTE *pbSample = pbGroup + WdfGroupOffset<f16Bit, fStereo, fPac2>(t);
    if constexpr (fPac2) return WdfReadSample<f16Bit>(pbSample) + WdfReadSample<f16Bit>(pbSample + WdfPairOffset<fStereo>());
    return 2 * WdfReadSample<f16Bit>(pbSample);
}

// Code t of a group, placed in its nibble and direction bit.
template <bool f16Bit>
inline void WdfPlaceCode(unsigned t, uint32_t k, uint32_t fDown, uint32_t *pulCodes, uint32_t *pulDirections) {
    if constexpr (f16Bit) {
        *pulCodes |= k << (4 * t);
        *pulDirections |= fDown << t;
    } else {
        *pulCodes |= (k | (fDown << 3)) << (4 * t);
    }
}

template <bool f16Bit, bool fStereo, bool fPac2, bool fTrace>
void WdfGreedyCodes(const WdfSearchBlock &block) {
    constexpr uint32_t kMax = f16Bit ? 0xFFFFU : 0xFFU;
    constexpr ULONG kGroupInput = f16Bit ? (fPac2 ? 32 : 16) : 8;
    const ULONG ulGroups = block.ulCodeCount / 4;
    BYTE *pbDirections = block.pbCodes + block.ulCodeCount;
    // Two running values in registers: the channels in stereo; in mono
    // the second is unused.
    uint32_t p0 = block.aulFirst[0];
    uint32_t p1 = block.aulFirst[1];
    for (ULONG g = 0; g < ulGroups; ++g) {
        const BYTE *pb = block.pbPcm + kGroupInput * g;
        uint32_t ulCodes = 0;
        uint32_t ulDirections = 0;
        for (unsigned t = 0; t < 8; t += 2) {
            uint32_t fDown0;
            uint32_t fDown1;
            const uint32_t k0 = WdfMoveNearest<kMax>(WdfGroupTarget<f16Bit, fStereo, fPac2>(pb, t), &p0, &fDown0);
            if constexpr (fTrace) block.pusTrace[8 * g + t] = static_cast<uint16_t>(p0);
            uint32_t *pulSecond = fStereo ? &p1 : &p0;
            const uint32_t k1 = WdfMoveNearest<kMax>(WdfGroupTarget<f16Bit, fStereo, fPac2>(pb, t + 1), pulSecond, &fDown1);
            if constexpr (fTrace) block.pusTrace[8 * g + t + 1] = static_cast<uint16_t>(*pulSecond);
            WdfPlaceCode<f16Bit>(t, k0, fDown0, &ulCodes, &ulDirections);
            WdfPlaceCode<f16Bit>(t + 1, k1, fDown1, &ulCodes, &ulDirections);
        }
        WdfPutLe32(block.pbCodes + 4 * g, ulCodes);
        if constexpr (f16Bit) pbDirections[g] = static_cast<BYTE>(ulDirections);
    }
}

template <bool f16Bit, bool fStereo, bool fPac2>
void WdfGreedyCodes(const WdfSearchBlock &block) {
    if (block.pusTrace != nullptr) {
        WdfGreedyCodes<f16Bit, fStereo, fPac2, true>(block);
    } else {
        WdfGreedyCodes<f16Bit, fStereo, fPac2, false>(block);
    }
}

}  // namespace

void WdfSearchGreedy(const WdfSearchBlock &block) {
    const bool fStereo = block.usChannels == 2;
    if (!block.f16Bit) {
        if (fStereo) {
            WdfGreedyCodes<false, true, false>(block);
        } else {
            WdfGreedyCodes<false, false, false>(block);
        }
    } else if (block.fPac2) {
        if (fStereo) {
            WdfGreedyCodes<true, true, true>(block);
        } else {
            WdfGreedyCodes<true, false, true>(block);
        }
    } else if (fStereo) {
        WdfGreedyCodes<true, true, false>(block);
    } else {
        WdfGreedyCodes<true, false, false>(block);
    }
}
