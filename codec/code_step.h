// code_step.h - how one 4-bit code moves a running value, and how the
// standard encoder picks the code for a sample. Internal to codec/: the
// block decoders and encoders and the search encoder all build on these
// rules, so a block any of them writes decodes the same everywhere.
//
// 8-bit codes: bit 3 is the direction (1 = down), bits 0-2 the exponent k;
// the running value is one byte per channel and moves by 2^k modulo 256,
// except that a step of 128 up is blocked at 128 or more and a step of 128
// down is blocked below 128. The channels never meet.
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
//
// A single 16-bit step also has the shorter form A' = (A | ulOr) + ulAdd
// (WdfOrThenAdd): the largest step sets the top bit, and down subtracts it
// again, which cannot borrow. Two operations instead of three on a chain
// that carries the running value; pairs of steps keep the long form.
#ifndef WDF_CODEC_CODE_STEP_H
#define WDF_CODEC_CODE_STEP_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>

constexpr unsigned WDF_CODE8_DOWN = 8;        // direction bit of an 8-bit code
constexpr unsigned WDF_CODE8_MAX_EXPONENT = 7;
constexpr unsigned WDF_CODE16_MAX_EXPONENT = 15;
constexpr uint32_t WDF_OFFSET_BINARY_PAIR = 0x80008000U;  // XOR turns both halves into signed PCM

// One code as an operation on a running value or accumulator.
struct WdfCodeStep {
    uint32_t ulAdd;   // the step, modulo 2^32 (0 for the largest exponent)
    uint32_t ulSet;   // top bit set by the largest step up
    uint32_t ulKeep;  // top bit cleared by the largest step down; 8-bit: also bits outside the byte
};

constexpr uint32_t WdfApplyStep(uint32_t ulValue, const WdfCodeStep &step) {
    return ((ulValue + step.ulAdd) | step.ulSet) & step.ulKeep;
}

// A single 16-bit step (WdfCodeStep16) as (A | ulOr) + ulAdd.
struct WdfOrAddStep {
    uint32_t ulOr;
    uint32_t ulAdd;
};

constexpr WdfOrAddStep WdfOrThenAdd(const WdfCodeStep &step) {
    const uint32_t ulCleared = ~step.ulKeep;  // the top bit a largest step down clears
    return {step.ulSet | ulCleared, step.ulAdd - ulCleared};
}

constexpr uint32_t WdfApplyOrAddStep(uint32_t ulValue, const WdfOrAddStep &step) {
    return (ulValue | step.ulOr) + step.ulAdd;
}

// Two steps on different halves, low first. The low half's top-bit masks
// commute with the high half's add (which leaves bits 0-15 alone), so the
// pair is one step: the sum of the adds, then the union of the masks.
constexpr WdfCodeStep WdfCombineSteps(const WdfCodeStep &low, const WdfCodeStep &high) {
    return {low.ulAdd + high.ulAdd, low.ulSet | high.ulSet, low.ulKeep & high.ulKeep};
}

// ---- 8-bit -----------------------------------------------------------------

// The step of 8-bit code c (0-15) on a byte value at bit offset h (0 or
// 8) of a register. The keep mask also drops whatever a step carried or
// borrowed out of the byte, so values stay clean bytes.
constexpr WdfCodeStep WdfCodeStep8(unsigned c, unsigned h = 0) {
    const unsigned k = c & 7U;
    const bool fDown = (c & WDF_CODE8_DOWN) != 0;
    if (k == WDF_CODE8_MAX_EXPONENT) {
        return fDown ? WdfCodeStep{0, 0, 0x7FU << h} : WdfCodeStep{0, 0x80U << h, 0xFFU << h};
    }
    const uint32_t ulStep = 1U << (k + h);
    return {fDown ? 0U - ulStep : ulStep, 0, 0xFFU << h};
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

// The standard encoder's move: *pulRun goes towards target x by the
// largest power of two that does not pass it, bit_floor(|x - p|) (not at
// all when they are equal), which is exactly what the decoder will do with
// the chosen code. Returns w = bit_width(|x - p|), 0 when equal.
//
// This is the encoder's critical path, so it is branch-free (the direction
// of audio is not predictable, and compilers turn selects on x < p into
// branches). For 16 bits the sign of x - p as a mask signs the step, and
// bit_floor comes from tables of one byte's worth, which is shorter than a
// bit scan (BSR takes several cycles where LZCNT is not in the baseline
// instruction set): bit_floor(m) = A[m >> 8] & B[m & 255] with A[h] =
// bit_floor(h) << 8 but A[0] = 0xFF, and B[l] = 0xFF00 | bit_floor(l): a
// high byte that is not 0 selects its own entry, a zero one the low byte's.
// bit_width is off the critical path and is combined by max. 8-bit values
// have a shorter way of their own (WdfChooseCode8).
struct WdfChaseTables {
    uint32_t aulFloorHigh[256];   // bit_floor(v) << 8; 0xFF for 0
    uint32_t aulFloorLow[256];    // 0xFF00 | bit_floor(v)
    uint32_t aulWidth[256];       // bit_width(v)
    uint32_t aulWidthHigh[256];   // bit_width(v) + 8, 0 for 0
};

constexpr WdfChaseTables WdfMakeChaseTables() {
    WdfChaseTables tables{};
    for (uint32_t v = 0; v < 256; ++v) {
        tables.aulFloorHigh[v] = v == 0 ? 0xFFU : std::bit_floor(v) << 8;
        tables.aulFloorLow[v] = 0xFF00U | std::bit_floor(v);
        tables.aulWidth[v] = static_cast<uint32_t>(std::bit_width(v));
        tables.aulWidthHigh[v] = v == 0 ? 0 : static_cast<uint32_t>(std::bit_width(v)) + 8;
    }
    return tables;
}

inline constexpr WdfChaseTables kWdfChase = WdfMakeChaseTables();

// 16-bit values (0-65535).
inline uint32_t WdfChaseTarget16(uint32_t x, uint32_t *pulRun) {
    const uint32_t p = *pulRun;
    const int32_t d = static_cast<int32_t>(x) - static_cast<int32_t>(p);
    const auto s = static_cast<uint32_t>(d >> 31);  // all ones when x < p
    const auto m = static_cast<uint32_t>(std::abs(d));
    const uint32_t ulStep = kWdfChase.aulFloorHigh[m >> 8] & kWdfChase.aulFloorLow[m & 0xFFU];
    const uint32_t w = std::max(kWdfChase.aulWidthHigh[m >> 8], kWdfChase.aulWidth[m & 0xFFU]);
    *pulRun = p + ((ulStep ^ s) - s);
    return w;
}

// Direction bit of the code for x at p, for values of ulBits bits: down
// when x is below p, and when x equals p below the middle value (where a
// step down of the largest size is the blocked, no-change code). That is
// x < p + 1 below the middle and x < p from it on, found from the sign of
// the difference.
inline uint32_t WdfChooseDirection(uint32_t x, uint32_t p, unsigned ulBits) {
    const uint32_t ulBelowMiddle = (p >> (ulBits - 1)) ^ 1U;
    return (x - p - ulBelowMiddle) >> 31;
}

// 8-bit values have only 511 differences d = x - p, so one table holds the
// step and the code for each, and the move is one load and one
// subtraction. The running value is carried as a byte offset into the
// table, l = -8p (8 bytes an entry): the row of target x, the table seen
// from entry 255 + x, read at offset l is entry 255 + d, and subtracting
// its step (kept as a byte offset too) from l moves p. No index is formed
// on the chain: the load's own addressing adds the row and l. The codes
// sit in rows of the same length at a fixed distance. The code for d = 0
// depends on the side of the middle where p (= x) lies, so each row holds
// the code for both sides.
struct WdfChaseTable8 {
    int64_t allStepBytes[511];  // d = -255..255: 8 bit_floor(|d|), negative for d < 0
    uint16_t ausCode[511][4];   // the code at p < 128, and at p >= 128; two spare
};

constexpr unsigned WdfStandardCode8(int d, bool fBelowMiddle) {
    const auto m = static_cast<uint32_t>(d < 0 ? -d : d);
    const bool fDown = d < 0 || (d == 0 && fBelowMiddle);
    return ((static_cast<unsigned>(std::bit_width(m)) - 1U) & 7U) | (fDown ? WDF_CODE8_DOWN : 0U);
}

constexpr WdfChaseTable8 WdfMakeChaseTable8() {
    WdfChaseTable8 table{};
    for (int d = -255; d <= 255; ++d) {
        const auto m = static_cast<uint32_t>(d < 0 ? -d : d);
        const auto llStep = static_cast<int64_t>(std::bit_floor(m));
        table.allStepBytes[d + 255] = static_cast<int64_t>(sizeof(int64_t)) * (d < 0 ? -llStep : llStep);
        table.ausCode[d + 255][0] = static_cast<uint16_t>(WdfStandardCode8(d, true));
        table.ausCode[d + 255][1] = static_cast<uint16_t>(WdfStandardCode8(d, false));
    }
    return table;
}

inline constexpr WdfChaseTable8 kWdfChase8 = WdfMakeChaseTable8();
static_assert(sizeof kWdfChase8.ausCode[0] == sizeof kWdfChase8.allStepBytes[0], "code rows as long as step rows");

// The running value p (0-255) as the offset WdfChooseCode8 carries, and back.
constexpr int64_t WdfChaseOffset8(uint32_t p) { return -static_cast<int64_t>(sizeof(int64_t)) * p; }
constexpr uint32_t WdfChaseValue8(int64_t llOffset) {
    return static_cast<uint32_t>(-llOffset / static_cast<int64_t>(sizeof(int64_t)));
}

// The standard encoder's 8-bit code for target x (0-255) at the running
// value that *pllRun carries (WdfChaseOffset8), moving it. Equal values
// give the no-change code: 7 at 128 or more, 15 below.
inline unsigned WdfChooseCode8(uint32_t x, int64_t *pllRun) {
    const int64_t l = *pllRun;
    const unsigned char *pbRow = reinterpret_cast<const unsigned char *>(&kWdfChase8) + sizeof(int64_t) * (255 + size_t{x});
    int64_t llStep;
    uint16_t usCode;
    std::memcpy(&llStep, pbRow + l, sizeof llStep);
    std::memcpy(&usCode, pbRow + l + offsetof(WdfChaseTable8, ausCode) + sizeof(uint16_t) * (x >> 7), sizeof usCode);
    *pllRun = l - llStep;
    return usCode;
}

// The same with the running value as a plain value in *pulRun.
inline unsigned WdfChooseCode8(uint32_t x, uint32_t *pulRun) {
    int64_t llRun = WdfChaseOffset8(*pulRun);
    const unsigned ulCode = WdfChooseCode8(x, &llRun);
    *pulRun = WdfChaseValue8(llRun);
    return ulCode;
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

// The standard encoder's 16-bit code for target x (offset binary,
// 0-65535) at running value *pulRun: returns the exponent, sets *pfDown to
// the direction and moves *pulRun. Equal values give exponent 15 in the
// blocked direction (up at 32768 or more, down below).
inline unsigned WdfChooseCode16(uint32_t x, uint32_t *pulRun, uint32_t *pfDown) {
    *pfDown = WdfChooseDirection(x, *pulRun, 16);
    return (WdfChaseTarget16(x, pulRun) - 1U) & 15U;
}

#endif
