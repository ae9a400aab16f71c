// The shared code rules of codec/code_step.h, which the decoders' tables
// and the search encoder build on: both step forms against the plain
// rules, exhaustively where the space is small, and the standard encoder's
// code choice against its definition.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "code_step.h"

namespace wdftest {
namespace {

TEST(CodeStep, EightBitStepsMatchTheRuleForEveryValueAndCode) {
    for (unsigned c = 0; c < 16; ++c) {
        for (unsigned v = 0; v < 256; ++v) {
            const uint8_t expected = WdfApplyCode8(static_cast<uint8_t>(v), c);
            ASSERT_EQ(WdfApplyStep(v, WdfCodeStep8(c)), expected) << "code " << c << " value " << v;
            // One byte up, with other bits around it: they are dropped.
            ASSERT_EQ(WdfApplyStep((v << 8) | 0x5A, WdfCodeStep8(c, 8)), static_cast<uint32_t>(expected) << 8)
                << "code " << c << " value " << v;
        }
    }
}

TEST(CodeStep, SixteenBitStepsMatchTheRule) {
    const uint32_t seed = 7;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    const uint32_t edges[] = {0x00000000, 0x00007FFF, 0x00008000, 0x0000FFFF, 0x7FFF7FFF,
                              0x80008000, 0xFFFF0000, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000};
    for (int i = 0; i < 4000; ++i) {
        const uint32_t A = i < 10 ? edges[i] : static_cast<uint32_t>(rng());
        for (unsigned k = 0; k < 16; ++k) {
            for (bool fDown : {false, true}) {
                for (unsigned h : {0U, 16U}) {
                    ASSERT_EQ(WdfApplyStep(A, WdfCodeStep16(k, fDown, h)), WdfApplyCode16(A, k, fDown, h))
                        << std::hex << "A " << A << " k " << k << " down " << fDown << " h " << h;
                    // A single step in the shorter (A | or) + add form.
                    ASSERT_EQ(WdfApplyOrAddStep(A, WdfOrThenAdd(WdfCodeStep16(k, fDown, h))),
                              WdfApplyCode16(A, k, fDown, h))
                        << std::hex << "A " << A << " k " << k << " down " << fDown << " h " << h << " as (A | or) + add";
                }
                // A pair of codes on both halves, low first, as one step.
                for (unsigned k2 = 0; k2 < 16; ++k2) {
                    for (bool fDown2 : {false, true}) {
                        const uint32_t twoSteps = WdfApplyCode16(WdfApplyCode16(A, k, fDown, 0), k2, fDown2, 16);
                        const WdfCodeStep pair = WdfCombineSteps(WdfCodeStep16(k, fDown, 0), WdfCodeStep16(k2, fDown2, 16));
                        ASSERT_EQ(WdfApplyStep(A, pair), twoSteps) << std::hex << "A " << A;
                    }
                }
            }
        }
    }
}

// The code the standard encoder must pick: the largest power of two that
// does not pass the target, or the no-change code.
struct Choice {
    unsigned k;
    bool fDown;
    unsigned run;
};

Choice Expected(unsigned x, unsigned p, unsigned bits) {
    const unsigned maxK = bits - 1;
    if (x == p) return {maxK, p < (1U << maxK), p};
    const unsigned m = x > p ? x - p : p - x;
    unsigned k = 0;
    while ((m >> (k + 1)) != 0) ++k;
    return {k, x < p, x > p ? p + (1U << k) : p - (1U << k)};
}

TEST(CodeStep, EightBitChoiceForEveryPair) {
    for (unsigned p = 0; p < 256; ++p) {
        for (unsigned x = 0; x < 256; ++x) {
            uint32_t run = p;
            const unsigned code = WdfChooseCode8(x, &run);
            const Choice want = Expected(x, p, 8);
            ASSERT_EQ(code, want.k | (want.fDown ? 8U : 0U)) << "x " << x << " p " << p;
            ASSERT_EQ(run, want.run) << "x " << x << " p " << p;
            ASSERT_EQ(WdfApplyCode8(static_cast<uint8_t>(p), code), run) << "x " << x << " p " << p;
        }
    }
}

// The encoder carries the running value as a table offset from one code
// to the next: a walk over every target from every start stays exact.
TEST(CodeStep, EightBitChoiceCarriedAsOffset) {
    for (unsigned start = 0; start < 256; ++start) {
        int64_t llRun = WdfChaseOffset8(start);
        unsigned p = start;
        for (unsigned i = 0; i < 600; ++i) {
            const unsigned x = (start * 7 + i * 97 + (i * i) % 13) & 0xFFU;
            const Choice want = Expected(x, p, 8);
            ASSERT_EQ(WdfChooseCode8(x, &llRun), want.k | (want.fDown ? 8U : 0U)) << "start " << start << " step " << i;
            ASSERT_EQ(WdfChaseValue8(llRun), want.run) << "start " << start << " step " << i;
            p = want.run;
        }
    }
}

TEST(CodeStep, SixteenBitChoice) {
    const uint32_t seed = 11;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 300000; ++i) {
        // Every pair near the edges, random pairs elsewhere.
        unsigned x;
        unsigned p;
        if (i < 4096) {
            const unsigned edge[] = {0, 1, 2, 0x7FFE, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0x100, 0xFF, 0x101};
            x = edge[i % 12] ^ ((i / 144) & 0x3);
            p = edge[(i / 12) % 12];
        } else {
            x = rng() & 0xFFFF;
            p = rng() & 0xFFFF;
        }
        uint32_t run = p;
        uint32_t fDown = 2;
        const unsigned k = WdfChooseCode16(x, &run, &fDown);
        const Choice want = Expected(x, p, 16);
        ASSERT_EQ(k, want.k) << "x " << x << " p " << p;
        ASSERT_EQ(fDown, want.fDown ? 1U : 0U) << "x " << x << " p " << p;
        ASSERT_EQ(run, want.run) << "x " << x << " p " << p;
        ASSERT_EQ(WdfApplyCode16(p, k, fDown != 0, 0), run) << "x " << x << " p " << p;
    }
}

}  // namespace
}  // namespace wdftest
