// Property tests over seeded random input. The decoders are checked
// against a plain transcription of the decoding rules written here (random
// code and direction bytes, so out-of-range steps with carries and borrows
// between the accumulator's halves occur all the time); the encoders
// against a plain transcription of the code choice, and their blocks
// against what they must decode to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec_fixture.h"

namespace wdftest {
namespace {

constexpr uint32_t kSeed = 20240611;

// 32-bit draws (the standard engine's result type is wider here).
class Rng {
public:
    using result_type = uint32_t;
    explicit Rng(uint32_t seed) : engine_(seed) {}
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFU; }
    result_type operator()() { return static_cast<result_type>(engine_()); }

private:
    std::mt19937 engine_;
};

uint32_t Le32(const Bytes &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
void PutLe16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// ---- Reference transcriptions ---------------------------------------------

uint8_t RefApply8(uint8_t v, unsigned code) {
    const unsigned s = 1U << (code & 7);
    if (code & 8) {
        if (s == 128 && v < 128) return v;
        return static_cast<uint8_t>((v + 256 - s) % 256);
    }
    if (s == 128 && v >= 128) return v;
    return static_cast<uint8_t>((v + s) % 256);
}

Bytes RefDecode8(const Bytes &block, bool fStereo) {
    uint8_t a = block[4];
    uint8_t b = block[6];
    const uint32_t n = Le32(block, 8);
    Bytes out;
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t code = block[16 + j];
        a = RefApply8(a, code & 15);
        out.push_back(a);
        if (fStereo) {
            b = RefApply8(b, code >> 4);
            out.push_back(b);
        } else {
            a = RefApply8(a, code >> 4);
            out.push_back(a);
        }
    }
    return out;
}

// One code on the half of A at bit offset h.
uint32_t RefApply16(uint32_t A, unsigned k, unsigned d, unsigned h) {
    const uint32_t step = static_cast<uint32_t>(1) << (k + h);
    const unsigned top = (A >> (15 + h)) & 1;
    if (d == 1) {
        if (k == 15 && top == 0) return A;
        return A - step;
    }
    if (k == 15 && top == 1) return A;
    return A + step;
}

Bytes RefDecode16(const Bytes &block, bool fStereo, bool fPac2) {
    const uint32_t n = Le32(block, 8);
    const uint16_t first0 = Le16(block, 4);
    const uint16_t first1 = Le16(block, 6);
    uint32_t A = fStereo ? first0 + 65536U * first1 : first0;
    Bytes out;
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t code = block[16 + j];
        const uint8_t dir = block[16 + n + j / 4];
        const unsigned dL = (dir >> (2 * (j % 4))) & 1;
        const unsigned dH = (dir >> (2 * (j % 4) + 1)) & 1;
        A = RefApply16(A, code & 15, dL, 0);
        if (!fStereo) A = A | (A * 65536U);
        A = RefApply16(A, code >> 4, dH, 16);
        const uint32_t F = A ^ 0x80008000U;
        const auto F0 = static_cast<uint16_t>(F);
        const auto F1 = static_cast<uint16_t>(F >> 16);
        if (!fPac2) {
            PutLe16(out, F0);
            PutLe16(out, F1);
        } else if (fStereo) {
            for (uint16_t v : {F0, F1, F0, F1}) PutLe16(out, v);
        } else {
            for (uint16_t v : {F0, F0, F1, F1}) PutLe16(out, v);
        }
        if (!fStereo) A = A / 65536U;
    }
    return out;
}

unsigned HighestBit(unsigned v) {
    unsigned k = 0;
    while ((v >> (k + 1)) != 0) ++k;
    return k;
}

// The code for target x at running value p (bits 8 or 16); p moves.
void RefChoose(unsigned x, unsigned &p, unsigned bits, unsigned &k, unsigned &down) {
    const unsigned half = 1U << (bits - 1);
    if (x == p) {
        k = bits - 1;
        down = p < half ? 1 : 0;
    } else if (x > p) {
        k = HighestBit(x - p);
        down = 0;
        p += 1U << k;
    } else {
        k = HighestBit(p - x);
        down = 1;
        p -= 1U << k;
    }
}

struct RefBlock {
    Bytes block;
    std::vector<unsigned> running;  // running value after each coded sample, stream order
    std::vector<unsigned> targets;  // the coded input samples (offset binary for 16-bit)
    std::vector<unsigned> starts;   // running value before each coded sample
};

void PutHeader(Bytes &b, const char *marker, uint16_t first0, uint16_t first1, uint32_t count, uint32_t extra) {
    b.assign(marker, marker + 4);
    PutLe16(b, first0);
    PutLe16(b, first1);
    for (uint32_t v : {count, extra}) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

RefBlock RefEncode8(const Bytes &pcm, bool fStereo) {
    RefBlock r;
    const uint32_t n = 4 * static_cast<uint32_t>(pcm.size() / 8);
    unsigned p[2] = {pcm[0], pcm.size() > 1 ? pcm[1] : 0U};
    PutHeader(r.block, "PACK", static_cast<uint16_t>(p[0]), static_cast<uint16_t>(p[1]), n, 0);
    for (uint32_t j = 0; j < n; ++j) {
        unsigned codes[2];
        for (unsigned i = 0; i < 2; ++i) {
            unsigned &run = p[fStereo ? i : 0];
            unsigned k;
            unsigned down;
            r.starts.push_back(run);
            r.targets.push_back(pcm[2 * j + i]);
            RefChoose(pcm[2 * j + i], run, 8, k, down);
            codes[i] = k | (down << 3);
            r.running.push_back(run);
        }
        r.block.push_back(static_cast<uint8_t>(codes[0] | (codes[1] << 4)));
    }
    return r;
}

RefBlock RefEncode16(const Bytes &pcm, bool fStereo, bool fPac2) {
    RefBlock r;
    const size_t unit = fPac2 ? 32 : 16;
    const uint32_t m = 4 * static_cast<uint32_t>(pcm.size() / unit);
    Bytes head(pcm.begin(), pcm.begin() + static_cast<long>(std::min<size_t>(4, pcm.size())));
    head.resize(4, 0);
    unsigned p[2] = {Le16(head, 0) ^ 0x8000U, Le16(head, 2) ^ 0x8000U};
    PutHeader(r.block, fPac2 ? "PAC2" : "PACK", static_cast<uint16_t>(p[0]), static_cast<uint16_t>(p[1]), m, m / 4);
    Bytes dirs((m + 3) / 4, 0);
    for (uint32_t t = 0; t < 2 * m; ++t) {
        // Input sample index of code t.
        size_t sample;
        if (!fPac2) {
            sample = t;
        } else if (fStereo) {
            sample = 2 * (2 * (t / 2)) + (t % 2);  // frame 2 * (t / 2), channel t % 2
        } else {
            sample = 2 * t;
        }
        const unsigned x = Le16(pcm, 2 * sample) ^ 0x8000U;
        unsigned &run = p[fStereo ? t % 2 : 0];
        unsigned k;
        unsigned down;
        r.starts.push_back(run);
        r.targets.push_back(x);
        RefChoose(x, run, 16, k, down);
        r.running.push_back(run);
        if (t % 2 == 0) {
            r.block.push_back(static_cast<uint8_t>(k));
        } else {
            r.block.back() = static_cast<uint8_t>(r.block.back() | (k << 4));
        }
        if (down) dirs[t / 8] = static_cast<uint8_t>(dirs[t / 8] | (1U << (t % 8)));
    }
    r.block.insert(r.block.end(), dirs.begin(), dirs.end());
    return r;
}

// ---- Generators -----------------------------------------------------------

// Random PCM of a few characters: noise, a smooth wave with full-scale
// jumps, runs of equal samples, extremes only.
Bytes RandomPcm(Rng &rng, unsigned bits, size_t bytes) {
    Bytes pcm(bytes);
    const unsigned style = rng() % 4;
    const unsigned full = bits == 8 ? 0xFF : 0xFFFF;
    const size_t width = bits / 8;
    unsigned value = rng() & full;
    for (size_t i = 0; i + width <= bytes; i += width) {
        switch (style) {
            case 0: value = rng() & full; break;
            case 1:
                value = (value + (rng() % 9) * (full / 64)) & full;
                if (rng() % 50 == 0) value ^= full;
                break;
            case 2:
                if (rng() % 8 == 0) value = rng() & full;
                break;
            default: value = (rng() % 2) ? full : 0; break;
        }
        pcm[i] = static_cast<uint8_t>(value);
        if (width == 2) pcm[i + 1] = static_cast<uint8_t>(value >> 8);
    }
    if (bytes % width) pcm.back() = static_cast<uint8_t>(rng());
    return pcm;
}

size_t RandomLength(Rng &rng) {
    switch (rng() % 4) {
        case 0: return 1 + rng() % 40;
        case 1: return 1 + rng() % 300;
        case 2: return 16 * (1 + rng() % 64) + rng() % 32;
        default: return 1 + rng() % 5000;
    }
}

// A random block of the given kind: random first values, codes and
// directions; a code count that is often not a multiple of 4; spare
// payload bytes and an extraLength that says anything.
Bytes RandomBlock(Rng &rng, const char *marker, bool fDirections) {
    const uint32_t n = (rng() % 3 == 0) ? rng() % 2000 : rng() % 24;
    Bytes block;
    PutHeader(block, marker, static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), n, rng() % 7);
    const uint32_t payload = n + (fDirections ? (n + 3) / 4 : 0) + rng() % 3;
    for (uint32_t i = 0; i < payload; ++i) block.push_back(static_cast<uint8_t>(rng()));
    return block;
}

std::string Describe(const char *what, int iteration, bool fStereo, size_t size) {
    return std::string(what) + " seed=" + std::to_string(kSeed) + " iteration=" + std::to_string(iteration) +
           (fStereo ? " stereo" : " mono") + " size=" + std::to_string(size);
}

// ---- Properties -----------------------------------------------------------

TEST(CodecProperty, DecodersMatchTheReferenceOnRandomBlocks) {
    std::printf("seed %u\n", kSeed);
    Rng rng(kSeed);
    for (int it = 0; it < 3000; ++it) {
        const unsigned kind = static_cast<unsigned>(it % 3);  // 8-bit, PACK, PAC2
        const bool fStereo = (rng() & 1) != 0;
        const char *marker = kind == 2 ? "PAC2" : "PACK";
        const Bytes block = RandomBlock(rng, marker, kind != 0);
        SCOPED_TRACE(Describe(marker, it, fStereo, block.size()));
        const USHORT usBits = kind == 0 ? 8 : 16;
        const auto r = Decode(WdfDecodeBlock, block, StreamHeader(fStereo ? 2 : 1, usBits));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        const Bytes expected = kind == 0 ? RefDecode8(block, fStereo) : RefDecode16(block, fStereo, kind == 2);
        ASSERT_EQ(r.bytes, expected);
    }
}

// Steps near the ends of the range, where carries and borrows happen:
// first values at the extremes and large exponents.
TEST(CodecProperty, DecodersMatchTheReferenceAtTheEdgesOfTheRange) {
    Rng rng(kSeed + 1);
    const uint16_t edges[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF};
    for (int it = 0; it < 2000; ++it) {
        const bool fStereo = (it & 1) != 0;
        const bool fPac2 = (it & 2) != 0;
        const uint32_t n = 1 + rng() % 9;
        Bytes block;
        PutHeader(block, fPac2 ? "PAC2" : "PACK", edges[rng() % 7], edges[rng() % 7], n, 0);
        for (uint32_t j = 0; j < n; ++j) {
            const unsigned lo = 12 + rng() % 4;  // exponents 12 to 15 and
            const unsigned hi = rng() % 2 ? 15 : rng() % 16;
            block.push_back(static_cast<uint8_t>((rng() % 4 ? lo : rng() % 16) | (hi << 4)));
        }
        for (uint32_t i = 0; i < (n + 3) / 4; ++i) block.push_back(static_cast<uint8_t>(rng()));
        SCOPED_TRACE(Describe(fPac2 ? "PAC2" : "PACK", it, fStereo, block.size()));
        const auto r = Decode(WdfDecodeBlock, block, StreamHeader(fStereo ? 2 : 1, 16));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        ASSERT_EQ(r.bytes, RefDecode16(block, fStereo, fPac2));
    }
}

// Mono takes a shorter way through groups of four code bytes with no low
// exponent 15; every arrangement of groups of either kind, with steps near
// both ends of the range (carries and borrows), decodes as the reference.
TEST(CodecProperty, MonoGroupsWithAndWithoutLowExponent15) {
    struct Arrangement {
        const char *name;
        bool (*hasLow15)(uint32_t group, Rng &rng);
    };
    const Arrangement kArrangements[] = {
        {"none", [](uint32_t, Rng &) { return false; }},
        {"all", [](uint32_t, Rng &) { return true; }},
        {"alternating", [](uint32_t g, Rng &) { return g % 2 == 1; }},
        {"random", [](uint32_t, Rng &r) { return r() % 2 == 0; }},
    };
    const uint16_t edges[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 0x1234};
    Rng rng(kSeed + 4);
    for (const Arrangement &arrangement : kArrangements) {
        for (int it = 0; it < 300; ++it) {
            const bool fPac2 = (it & 1) != 0;
            const uint32_t n = 1 + rng() % 41;  // tails of 1 to 3 code bytes too
            Bytes block;
            PutHeader(block, fPac2 ? "PAC2" : "PACK", edges[rng() % 7], static_cast<uint16_t>(rng()), n, 0);
            for (uint32_t g = 0; 4 * g < n; ++g) {
                const bool fLow15 = arrangement.hasLow15(g, rng);
                const uint32_t uBytes = std::min<uint32_t>(4, n - 4 * g);
                const uint32_t uWith15 = rng() % uBytes;
                for (uint32_t j = 0; j < uBytes; ++j) {
                    // Large low exponents, 12 to 14, or any but 15; the high
                    // nibble is free.
                    unsigned low = rng() % 3 != 0 ? 12 + rng() % 3 : rng() % 15;
                    if (fLow15 && j == uWith15) low = 15;
                    block.push_back(static_cast<uint8_t>(low | ((rng() % 16) << 4)));
                }
            }
            for (uint32_t i = 0; i < (n + 3) / 4; ++i) block.push_back(static_cast<uint8_t>(rng()));
            SCOPED_TRACE(std::string(arrangement.name) + " " + Describe(fPac2 ? "PAC2" : "PACK", it, false, block.size()));
            const auto r = Decode(WdfDecodeBlock, block, StreamHeader(1, 16));
            ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
            ASSERT_EQ(r.bytes, RefDecode16(block, false, fPac2));
        }
    }
}

// Each decoded sample is the running value after its code: between the
// value before it and its target, moved by the largest power of two that
// does not pass the target (not at all when they are equal).
void ExpectChasesTarget(const RefBlock &ref) {
    for (size_t t = 0; t < ref.running.size(); ++t) {
        const unsigned before = ref.starts[t];
        const unsigned after = ref.running[t];
        const unsigned target = ref.targets[t];
        if (target == before) {
            ASSERT_EQ(after, before) << "code " << t;
            continue;
        }
        const unsigned moved = after > before ? after - before : before - after;
        const unsigned wanted = target > before ? target - before : before - target;
        ASSERT_EQ(after > before, target > before) << "code " << t;
        ASSERT_EQ(moved & (moved - 1), 0U) << "code " << t;  // a power of two
        ASSERT_LE(moved, wanted) << "code " << t;             // never past the target
        ASSERT_GT(2 * moved, wanted) << "code " << t;         // the largest that fits
    }
}

TEST(CodecProperty, EncodersMatchTheReferenceAndDecodeToTheirRunningValues) {
    std::printf("seed %u\n", kSeed + 2);
    Rng rng(kSeed + 2);
    for (int it = 0; it < 1500; ++it) {
        const unsigned kind = static_cast<unsigned>(it % 3);  // 8-bit, PACK, PAC2
        const bool fStereo = (rng() & 1) != 0;
        const unsigned bits = kind == 0 ? 8 : 16;
        const Bytes pcm = RandomPcm(rng, bits, RandomLength(rng));
        SCOPED_TRACE(Describe(kind == 0 ? "8-bit" : kind == 1 ? "PACK" : "PAC2", it, fStereo, pcm.size()));
        const USHORT usChannels = fStereo ? 2 : 1;
        const CodecOperation encoder = kind == 2 ? WdfEncodePac2Block : WdfEncodeBlock;
        const auto r = Encode(encoder, pcm, StreamHeader(usChannels, static_cast<USHORT>(bits)));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        const RefBlock ref = kind == 0 ? RefEncode8(pcm, fStereo) : RefEncode16(pcm, fStereo, kind == 2);
        ASSERT_EQ(r.bytes, ref.block);
        ExpectChasesTarget(ref);

        // The decoder reproduces the encoder's running values exactly.
        const auto d = Decode(WdfDecodeBlock, r.bytes, StreamHeader(usChannels, static_cast<USHORT>(bits)));
        ASSERT_EQ(d.ulResult, WDF_CODEC_OK);
        std::vector<unsigned> decoded;
        if (bits == 8) {
            decoded.assign(d.bytes.begin(), d.bytes.end());
        } else {
            const size_t repeat = kind == 2 ? 2 : 1;
            const size_t group = fStereo ? 2 : 1;  // values written together
            for (size_t i = 0; i < d.bytes.size(); i += 2 * group * repeat) {
                for (size_t c = 0; c < group; ++c) decoded.push_back(Le16(d.bytes, i + 2 * c) ^ 0x8000U);
            }
            // The repeats equal what they repeat.
            if (repeat == 2) {
                for (size_t i = 0; i < d.bytes.size(); i += 4 * group) {
                    ASSERT_TRUE(std::equal(d.bytes.begin() + static_cast<long>(i),
                                           d.bytes.begin() + static_cast<long>(i + 2 * group),
                                           d.bytes.begin() + static_cast<long>(i + 2 * group)));
                }
            }
        }
        ASSERT_EQ(decoded, ref.running);
    }
}

// Stateless: a block decodes (and a buffer encodes) the same whatever came
// before it, and its output does not depend on what its memory held.
TEST(CodecProperty, BlocksDoNotDependOnTheBlockBefore) {
    Rng rng(kSeed + 3);
    for (int round = 0; round < 40; ++round) {
        const bool fStereo = (round & 1) != 0;
        const USHORT usChannels = fStereo ? 2 : 1;
        const unsigned kind = static_cast<unsigned>(round % 3);
        const USHORT usBits = kind == 0 ? 8 : 16;
        std::vector<Bytes> blocks;
        std::vector<Bytes> alone;
        for (int i = 0; i < 6; ++i) {
            blocks.push_back(RandomBlock(rng, kind == 2 ? "PAC2" : "PACK", kind != 0));
            alone.push_back(Decode(WdfDecodeBlock, blocks.back(), StreamHeader(usChannels, usBits)).bytes);
        }
        std::vector<size_t> order(blocks.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
            SCOPED_TRACE("round " + std::to_string(round) + " block " + std::to_string(i));
            EXPECT_EQ(Decode(WdfDecodeBlock, blocks[i], StreamHeader(usChannels, usBits)).bytes, alone[i]);
        }

        const Bytes pcm = RandomPcm(rng, usBits, 64 + rng() % 512);
        const CodecOperation encoder = kind == 2 ? WdfEncodePac2Block : WdfEncodeBlock;
        const Bytes first = Encode(encoder, pcm, StreamHeader(usChannels, usBits)).bytes;
        Encode(encoder, RandomPcm(rng, usBits, 1 + rng() % 512), StreamHeader(usChannels, usBits));
        EXPECT_EQ(Encode(encoder, pcm, StreamHeader(usChannels, usBits)).bytes, first) << "round " << round;
    }
}

}  // namespace
}  // namespace wdftest
