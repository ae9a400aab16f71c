// code_step.h - how one 4-bit code moves a running value, and how the
// standard encoder picks the code for a sample. Internal to codec/: the
// block decoders and encoders and the search encoder all build on these
// rules, so a block any of them writes decodes the same everywhere.
//
// 8-bit codes: bit 3 is the direction (1 = down), bits 0-2 the exponent k;
// the running value is one byte per channel and moves by 2^k modulo 256,
// except that a step of 128 up is blocked at 128 or more and a step of 128
// down is blocked below 128.
//
// 16-bit codes: an exponent k (0-15) and a direction bit. The decoder keeps
// both running values in one 32-bit accumulator A (low half: channel 0 or
// the even mono sample; high half: channel 1 or the odd one) and adds or
// subtracts 2^(k+h) on the whole of A, so a half that leaves 0-65535
// carries into or borrows from the other half. A step of 32768 is blocked
// when it would flip the half's top bit the wrong way (up while the top
// bit is 1, down while it is 0). Stored files depend on these carries.
//
// Every step, blocked or not, has the form A' = ((A + ulAdd) | ulSet) &
// ulKeep: an unblocked exponent-15 step only ever sets (up) or clears
// (down) the half's top bit, without a carry, and a blocked one leaves it
// as it is, so exponent 15 is a set or clear of that bit and never an add.
// The decoders precompute WdfCodeStep values into tables; the plain rules
// below (WdfApplyCode8, WdfApplyCode16) are the reference they match.
#ifndef WDF_CODEC_CODE_STEP_H
#define WDF_CODEC_CODE_STEP_H

#include <bit>
#include <cstdint>

constexpr unsigned WDF_CODE8_DOWN = 8;        // direction bit of an 8-bit code
constexpr unsigned WDF_CODE8_MAX_EXPONENT = 7;
constexpr unsigned WDF_CODE16_MAX_EXPONENT = 15;
constexpr uint32_t WDF_OFFSET_BINARY_PAIR = 0x80008000U;  // XOR turns both halves into signed PCM

// One code as an operation on a running value or accumulator.
struct WdfCodeStep {
    uint32_t ulAdd;   // step, modulo 2^32 (0 for exponent 15 / 7)
    uint32_t ulSet;   // top bit set by an unblocked step up of the largest size
    uint32_t ulKeep;  // top bit cleared by an unblocked step down of the largest size
};

constexpr uint32_t WdfApplyStep(uint32_t ulValue, const WdfCodeStep &step) {
    return ((ulValue + step.ulAdd) | step.ulSet) & step.ulKeep;
}

// Two steps on different halves, low first. The low half's top-bit masks
// commute with the high half's add (which leaves bits 0-15 alone), so the
// pair is one step: the sum of the adds, then the union of the masks.
constexpr WdfCodeStep WdfCombineSteps(const WdfCodeStep &low, const WdfCodeStep &high) {
    return {low.ulAdd + high.ulAdd, low.ulSet | high.ulSet, low.ulKeep & high.ulKeep};
}

// ---- 8-bit -----------------------------------------------------------------

// The step of 8-bit code c (0-15). Only the low byte of a value is
// meaningful; the higher bits may hold carries and are dropped on store.
constexpr WdfCodeStep WdfCodeStep8(unsigned c) {
    const unsigned k = c & 7U;
    const bool fDown = (c & WDF_CODE8_DOWN) != 0;
    if (k == WDF_CODE8_MAX_EXPONENT) {
        return fDown ? WdfCodeStep{0, 0, ~0x80U} : WdfCodeStep{0, 0x80U, ~0U};
    }
    const uint32_t ulStep = 1U << k;
    return {fDown ? 0U - ulStep : ulStep, 0, ~0U};
}

// Reference form of the 8-bit rule.
constexpr uint8_t WdfApplyCode8(uint8_t v, unsigned c) {
    const unsigned s = 1U << (c & 7U);
    if ((c & WDF_CODE8_DOWN) != 0) {
        if (s == 128 && v < 128) return v;
        return static_cast<uint8_t>(v - s);
    }
    if (s == 128 && v >= 128) return v;
    return static_cast<uint8_t>(v + s);
}

// The standard encoder's code for target x at running value *pulRun
// (0-255), which it moves to what the decoder will hold: the largest power
// of two that does not pass x, or the no-change code (7 at 128 or more, 15
// below) when x equals the running value. Branch-free: bit_width(m) is
// found from the odd number 2m + 1, so no zero case arises.
inline unsigned WdfChooseCode8(uint32_t x, uint32_t *pulRun) {
    const uint32_t p = *pulRun;
    const uint32_t fBelow = x < p;
    const uint32_t m = fBelow ? p - x : x - p;
    const uint32_t w = 31U - static_cast<uint32_t>(std::countl_zero(m * 2U + 1U));  // bit_width(m)
    const uint32_t ulStep = (1U << w) >> 1;  // 0 when x == p
    const uint32_t fDown = fBelow | ((m == 0) & (p < 128U));
    *pulRun = fBelow ? p - ulStep : p + ulStep;
    return ((w - 1U) & 7U) | (fDown << 3);
}

// ---- 16-bit ----------------------------------------------------------------

// The step of exponent k (0-15) and direction fDown on the half of the
// accumulator at bit offset h (0 or 16).
constexpr WdfCodeStep WdfCodeStep16(unsigned k, bool fDown, unsigned h) {
    if (k == WDF_CODE16_MAX_EXPONENT) {
        const uint32_t ulTop = 0x8000U << h;
        return fDown ? WdfCodeStep{0, 0, ~ulTop} : WdfCodeStep{0, ulTop, ~0U};
    }
    const uint32_t ulStep = 1U << (k + h);
    return {fDown ? 0U - ulStep : ulStep, 0, ~0U};
}

// Reference form of the 16-bit accumulator rule.
constexpr uint32_t WdfApplyCode16(uint32_t A, unsigned k, bool fDown, unsigned h) {
    const bool fTop = ((A >> (15U + h)) & 1U) != 0;
    if (k == WDF_CODE16_MAX_EXPONENT && fTop != fDown) return A;  // blocked
    const uint32_t ulStep = 1U << (k + h);
    return fDown ? A - ulStep : A + ulStep;
}

// The standard encoder's code for target x (offset binary, 0-65535) at
// running value *pulRun: returns the exponent, sets *pfDown to the
// direction and moves *pulRun as the decoder will. Equal values give
// exponent 15 in the blocked direction (up at 32768 or more, down below).
inline unsigned WdfChooseCode16(uint32_t x, uint32_t *pulRun, uint32_t *pfDown) {
    const uint32_t p = *pulRun;
    const uint32_t fBelow = x < p;
    const uint32_t m = fBelow ? p - x : x - p;
    const uint32_t w = 31U - static_cast<uint32_t>(std::countl_zero(m * 2U + 1U));  // bit_width(m)
    const uint32_t ulStep = (1U << w) >> 1;  // 0 when x == p
    *pfDown = fBelow | ((m == 0) & (p < 0x8000U));
    *pulRun = fBelow ? p - ulStep : p + ulStep;
    return (w - 1U) & 15U;
}

#endif
