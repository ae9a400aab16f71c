// Level 1: each code is chosen with one sample of look-ahead. Of three
// moves, the ones the beam search tries too (the power of two towards the
// sample that does not pass it, the one that does, and staying), it takes
// the one whose squared error on its sample, plus the smallest squared
// error one more code could leave on the channel's next sample, is the
// smallest; ties go to the first of them in that order. The last code of
// a channel in the block has no next sample there: it takes the nearest
// reachable value. On music the look-ahead gains almost 1 dB over taking
// the nearest value for every code, at a third of the speed (still six to
// seven times as fast as level 2).
//
// Codes are made eight at a time, as the standard encoder makes them:
// four code bytes and, for 16-bit blocks, their direction byte. In stereo
// the codes alternate between the channels.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "block_start.h"
#include "byte_order.h"
#include "search_encoder.h"

namespace {

// Input byte offset of code t (0-7) within its group of eight codes, and
// of the dropped sample that a PAC2 code also stands for. The offsets run
// on linearly: t = 8 and 9 are the first codes of the next group.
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

// bit_width(m), and from it the largest power of two not above m (0 when
// m is 0).
inline uint32_t WdfBitWidth(uint32_t m) { return 31U ^ static_cast<uint32_t>(std::countl_zero(m * 2U + 1U)); }
inline uint32_t WdfFloorPow2(uint32_t w) { return (1U << w) >> 1; }

// Targets are given doubled (twice the sample, or the sum of a PAC2 pair),
// so that a pair's mean needs no rounding, and so are the errors below.
// Running values stay within 0..kMax: a move that would leave the range is
// never taken, which also never takes a blocked step. Branch-free, for the
// signs of audio are not predictable.

// All ones when f is true.
inline uint32_t WdfMask(bool f) { return 0U - static_cast<uint32_t>(f); }
inline uint64_t WdfMask64(bool f) { return 0U - static_cast<uint64_t>(f); }

// The smallest doubled error that one code can leave from running value w
// on doubled target ulTarget2.
template <uint32_t kMax>
inline uint32_t WdfNearestError(uint32_t ulTarget2, uint32_t w) {
    const int32_t d2 = static_cast<int32_t>(ulTarget2) - static_cast<int32_t>(2 * w);
    const auto s = static_cast<uint32_t>(d2 >> 31);  // all ones when the target is below
    const auto m2 = static_cast<uint32_t>(std::abs(d2));
    const uint32_t ulLow = WdfFloorPow2(WdfBitWidth(m2 >> 1));
    const uint32_t ulHighValue = w + (((2 * ulLow) ^ s) - s);  // a value below 0 wraps above kMax
    const uint32_t ulErrorLow = m2 - 2 * ulLow;
    // Wraps high when there is no move to make; out of range it never wins.
    const uint32_t ulErrorHigh = (4 * ulLow - m2) | WdfMask(ulHighValue > kMax);
    return std::min(ulErrorLow, ulErrorHigh);
}

// Moves *pulRun by the look-ahead rule above towards doubled target
// ulTarget2, with ulNext2 the channel's next doubled target (fNext false:
// none), and returns the code's exponent, with its direction in *pfDown.
// Always inlined: as a call it would carry the running value through
// memory, on the chain from one code to the next.
template <uint32_t kMax, bool fNext>
[[gnu::always_inline]] inline uint32_t WdfMoveLookingAhead(uint32_t ulTarget2, uint32_t ulNext2, uint32_t *pulRun, uint32_t *pfDown) {
    constexpr uint32_t kHalf = (kMax + 1) / 2;
    constexpr uint32_t kExponentMask = kMax == 0xFFFFU ? 15U : 7U;
    const uint32_t p = *pulRun;
    const int32_t d2 = static_cast<int32_t>(ulTarget2) - static_cast<int32_t>(2 * p);
    const auto s = static_cast<uint32_t>(d2 >> 31);  // all ones when the target is below
    const auto m2 = static_cast<uint32_t>(std::abs(d2));
    const uint32_t w = WdfBitWidth(m2 >> 1);
    const uint32_t ulLow = WdfFloorPow2(w);  // 0 when there is no move towards the target
    const uint32_t ulHigh = ulLow << 1;
    const uint32_t ulHighValue = p + ((ulHigh ^ s) - s);  // a value below 0 wraps above kMax
    auto cost = [&](uint32_t ulError2, uint32_t ulValue) {
        uint64_t ullCost = static_cast<uint64_t>(ulError2) * ulError2;
        if constexpr (fNext) {
            const uint64_t ullNext = WdfNearestError<kMax>(ulNext2, ulValue);
            ullCost += ullNext * ullNext;
        }
        return ullCost;
    };
    // Towards, then past (when there is a move to make and it stays in
    // range), then staying; each only when strictly cheaper.
    const uint64_t ullLow = cost(m2 - 2 * ulLow, p + ((ulLow ^ s) - s));
    const uint64_t ullHigh = cost(2 * ulHigh - m2, ulHighValue) | WdfMask64(ulLow == 0 || ulHighValue > kMax);
    const uint64_t ullStay = cost(m2, p);
    const uint32_t fHigh = ullHigh < ullLow;
    const uint32_t fStay = ullStay < std::min(ullLow, ullHigh);
    const uint32_t ulStep = (ulLow << fHigh) & ~WdfMask(fStay != 0);
    *pulRun = p + ((ulStep ^ s) - s);
    // No move is the no-change code: the largest exponent in its blocked
    // direction (down below the middle, up from it).
    const uint32_t fMove = ulStep != 0;
    *pfDown = (fMove & s) | ((fMove ^ 1U) & static_cast<uint32_t>(p < kHalf));
    return ((w - 1U + fHigh) | ~WdfMask(fMove != 0)) & kExponentMask;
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

// The codes of one group of eight at pb; fLast says that it is the block's
// last group, where the last code of each channel has no next sample.
template <bool f16Bit, bool fStereo, bool fPac2, bool fTrace, bool fLast>
inline void WdfGreedyGroup(const WdfSearchBlock &block, ULONG g, uint32_t *pp0, uint32_t *pp1) {
    constexpr uint32_t kMax = f16Bit ? 0xFFFFU : 0xFFU;
    constexpr ULONG kGroupInput = f16Bit ? (fPac2 ? 32 : 16) : 8;
    constexpr unsigned kNextCode = fStereo ? 2 : 1;  // codes to the channel's next
    const BYTE *pb = block.pbPcm + kGroupInput * g;
    uint32_t ulCodes = 0;
    uint32_t ulDirections = 0;
#pragma GCC unroll 2
    for (unsigned t = 0; t < 8; ++t) {
        uint32_t *pRun = (fStereo && (t & 1U) != 0) ? pp1 : pp0;
        const uint32_t ulTarget2 = WdfGroupTarget<f16Bit, fStereo, fPac2>(pb, t);
        uint32_t fDown;
        uint32_t k;
        if (fLast && t + kNextCode >= 8) {
            k = WdfMoveLookingAhead<kMax, false>(ulTarget2, 0, pRun, &fDown);
        } else {
            const uint32_t ulNext2 = WdfGroupTarget<f16Bit, fStereo, fPac2>(pb, t + kNextCode);
            k = WdfMoveLookingAhead<kMax, true>(ulTarget2, ulNext2, pRun, &fDown);
        }
        if constexpr (fTrace) block.pusTrace[8 * g + t] = static_cast<uint16_t>(*pRun);
        WdfPlaceCode<f16Bit>(t, k, fDown, &ulCodes, &ulDirections);
    }
    WdfPutLe32(block.pbCodes + 4 * g, ulCodes);
    if constexpr (f16Bit) block.pbCodes[block.ulCodeCount + g] = static_cast<BYTE>(ulDirections);
}

template <bool f16Bit, bool fStereo, bool fPac2, bool fTrace>
void WdfGreedyCodes(const WdfSearchBlock &block) {
    const ULONG ulGroups = block.ulCodeCount / 4;
    if (ulGroups == 0) return;
    // Two running values in registers: the channels in stereo; in mono
    // the second is unused.
    uint32_t p0 = block.aulFirst[0];
    uint32_t p1 = block.aulFirst[1];
    for (ULONG g = 0; g + 1 < ulGroups; ++g) WdfGreedyGroup<f16Bit, fStereo, fPac2, fTrace, false>(block, g, &p0, &p1);
    WdfGreedyGroup<f16Bit, fStereo, fPac2, fTrace, true>(block, ulGroups - 1, &p0, &p1);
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
