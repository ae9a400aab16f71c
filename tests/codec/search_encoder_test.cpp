// The level encoders. Whatever codes a level chooses, the standard decoder
// must reproduce the running values the encoder assumed, for every format,
// level and kind of signal, and the block around the codes (header, sizes,
// result, audio header) must be the standard encoder's. Beyond that: level
// 1 takes the cheapest of three moves looking one sample ahead, the beam levels
// find less error than level 1, channels are searched apart, and memory
// failures and bad input end as they do for the standard encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "oskernel_test.h"
#include "search_encoder.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

constexpr ULONG kMaxLevel = WDF_ENCODER_MAX_LEVEL;

// Every block kind the level encoders make, through both entries (the
// "PAC2" entry makes 8-bit "PACK" blocks for 8-bit streams).
struct Kind {
    const char *name;
    USHORT usBits;
    USHORT usChannels;
    bool fPac2;  // through WdfEncodePac2BlockAtLevel
};

const Kind kKinds[] = {
    {"8bit_mono", 8, 1, false},   {"8bit_stereo", 8, 2, false},  {"pack_mono", 16, 1, false},
    {"pack_stereo", 16, 2, false}, {"pac2_mono", 16, 1, true},   {"pac2_stereo", 16, 2, true},
    {"8bit_mono_pac2_entry", 8, 1, true}, {"8bit_stereo_pac2_entry", 8, 2, true},
};

// A "PAC2" block: every second sample or frame coded, each decoded twice.
bool HalfRate(const Kind &kind) { return kind.fPac2 && kind.usBits == 16; }

// ---- Signals ---------------------------------------------------------------

// Full-scale values of a sample width: lowest, highest, middle.
struct Scale {
    int lo;
    int hi;
    int mid;
};
Scale ScaleOf(USHORT usBits) { return usBits == 8 ? Scale{0, 255, 128} : Scale{-32768, 32767, 0}; }

int Clip(double v, const Scale &s) { return static_cast<int>(std::lround(std::fmin(std::fmax(v, s.lo), s.hi))); }

// Samples, interleaved, as the stream's PCM bytes.
Bytes ToPcm(const std::vector<int> &samples, USHORT usBits) {
    if (usBits == 16) return Pcm16(samples);
    Bytes bytes;
    for (int s : samples) bytes.push_back(static_cast<uint8_t>(s));
    return bytes;
}

using Generator = std::vector<int> (*)(size_t n, const Scale &s);

std::vector<int> Silence(size_t n, const Scale &s) { return std::vector<int>(n, s.mid); }
std::vector<int> SilenceBelowMiddle(size_t n, const Scale &s) { return std::vector<int>(n, s.mid - 1); }
std::vector<int> SquareFullScale(size_t n, const Scale &s) {
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i / 7) % 2 == 0 ? s.lo : s.hi;
    return v;
}
std::vector<int> AlternatingExtremes(size_t n, const Scale &s) {
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i % 2 == 0 ? s.hi : s.lo;
    return v;
}
// Values at and next to both rails and the middle, in a fixed shuffle.
std::vector<int> Edges(size_t n, const Scale &s) {
    const int values[] = {s.lo, s.lo + 1, s.hi, s.hi - 1, s.mid, s.mid - 1, s.lo, s.hi, s.hi, s.lo + 2, s.mid + 1};
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = values[(i * 7 + i / 3) % (sizeof values / sizeof values[0])];
    return v;
}
// A sine whose amplitude grows to four times full scale, clipped.
std::vector<int> ClippingSweep(size_t n, const Scale &s) {
    std::vector<int> v(n);
    const double half = (s.hi - s.lo) / 2.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        const double amplitude = 4.0 * half * t / static_cast<double>(n);
        v[i] = Clip(s.mid + amplitude * std::sin(t * (0.01 + t * 0.00002)), s);
    }
    return v;
}
std::vector<int> Noise(size_t n, const Scale &s) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> d(s.lo, s.hi);
    std::vector<int> v(n);
    for (int &x : v) x = d(rng);
    return v;
}
// Music-like: tones, noise, jumps and silence (the shared test PCM).
std::vector<int> MusicLike(size_t n, const Scale &s) {
    const USHORT usBits = s.hi == 255 ? 8 : 16;
    const Bytes pcm = MakePcm(usBits, 1, n * (usBits / 8), 777);
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = usBits == 8 ? pcm[i] : static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    }
    return v;
}

struct Signal {
    const char *name;
    Generator generate;
};

const Signal kSignals[] = {
    {"silence", Silence},          {"silence_below_middle", SilenceBelowMiddle},
    {"square_full_scale", SquareFullScale}, {"alternating_extremes", AlternatingExtremes},
    {"edges", Edges},              {"clipping_sweep", ClippingSweep},
    {"noise", Noise},              {"music_like", MusicLike},
};

// PCM lengths in bytes: below one group, odd tails, one block of the tool,
// and long ones whose channels cross many commit points of the search.
const size_t kLengths[] = {1, 3, 15, 16, 17, 33, 100, 1030, 4096, 4100, 9000};

// ---- Running the encoder ---------------------------------------------------

struct Encoded {
    ULONG ulResult = 0xFFFFFFFF;
    Bytes block;
    MMAUDIOHEADER header{};
    std::vector<uint16_t> trace;  // running value after each code, code order
};

Encoded EncodeSearched(const Bytes &pcm, const Kind &kind, ULONG ulLevel) {
    Bytes copy(pcm);
    MMAUDIOHEADER inHeader = StreamHeader(kind.usChannels, kind.usBits);
    Encoded e;
    std::memset(&e.header, 0xA5, sizeof e.header);
    CodecBuffer in{copy.data(), static_cast<ULONG>(copy.size()), &inHeader};
    CodecBuffer out{nullptr, 0, &e.header};
    std::vector<uint16_t> trace(pcm.size() + 1, 0xDEAD);
    e.ulResult = WdfEncodeSearchedBlock(&out, &in, ulLevel, kind.fPac2, trace.data());
    if (e.ulResult == WDF_CODEC_OK) {
        e.block.assign(out.pData, out.pData + out.ulLength);
        WdfFreeBlock(out.pData);
        const size_t codes = 2 * static_cast<size_t>(GetLe32At(e.block, 8));
        e.trace.assign(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(codes));
    }
    return e;
}

Encoded EncodeAtLevel(const Bytes &pcm, const Kind &kind, ULONG ulLevel) {
    Bytes copy(pcm);
    MMAUDIOHEADER inHeader = StreamHeader(kind.usChannels, kind.usBits);
    Encoded e;
    std::memset(&e.header, 0xA5, sizeof e.header);
    CodecBuffer in{copy.data(), static_cast<ULONG>(copy.size()), &inHeader};
    CodecBuffer out{nullptr, 0, &e.header};
    e.ulResult = kind.fPac2 ? WdfEncodePac2BlockAtLevel(&out, &in, ulLevel) : WdfEncodeBlockAtLevel(&out, &in, ulLevel);
    if (e.ulResult == WDF_CODEC_OK) {
        e.block.assign(out.pData, out.pData + out.ulLength);
        WdfFreeBlock(out.pData);
    }
    return e;
}

// The standard decoder's PCM for a block, or nothing when it refuses.
bool DecodeStandard(const Bytes &block, const Kind &kind, Bytes *pPcm) {
    Bytes copy(block);
    MMAUDIOHEADER inHeader = StreamHeader(kind.usChannels, kind.usBits);
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{copy.data(), static_cast<ULONG>(copy.size() - 16), &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    if (WdfDecodeBlock(&out, &in) != WDF_CODEC_OK) return false;
    pPcm->assign(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    return true;
}

// What the decoder must output if it holds the encoder's running values:
// each value as a sample (offset binary undone), and for "PAC2" each
// sample (mono) or frame (stereo) twice.
Bytes PcmOfTrace(const std::vector<uint16_t> &trace, const Kind &kind) {
    std::vector<uint16_t> samples;
    const size_t step = kind.usChannels;
    for (size_t t = 0; t + step <= trace.size(); t += step) {
        for (int copy = 0; copy < (HalfRate(kind) ? 2 : 1); ++copy) {
            for (size_t c = 0; c < step; ++c) samples.push_back(trace[t + c]);
        }
    }
    Bytes pcm;
    for (uint16_t v : samples) {
        if (kind.usBits == 8) {
            pcm.push_back(static_cast<uint8_t>(v));
        } else {
            const auto u = static_cast<uint16_t>(v ^ 0x8000U);
            pcm.push_back(static_cast<uint8_t>(u));
            pcm.push_back(static_cast<uint8_t>(u >> 8));
        }
    }
    return pcm;
}

// Squared error of the decoded PCM against the PCM the block covers
// (every input sample, also those a "PAC2" block does not code).
double SquaredError(const Bytes &source, const Bytes &decoded, USHORT usBits) {
    double sum = 0;
    const size_t width = usBits / 8;
    for (size_t i = 0; i + width <= decoded.size(); i += width) {
        const int a = width == 1 ? source[i] : static_cast<int16_t>(static_cast<uint16_t>(source[i] | (source[i + 1] << 8)));
        const int b = width == 1 ? decoded[i] : static_cast<int16_t>(static_cast<uint16_t>(decoded[i] | (decoded[i + 1] << 8)));
        sum += static_cast<double>(a - b) * (a - b);
    }
    return sum;
}

std::string Row(const Kind &kind, const char *signal, size_t length, ULONG ulLevel) {
    return std::string(kind.name) + " / " + signal + " / " + std::to_string(length) + " bytes / level " +
           std::to_string(ulLevel);
}

// ---- The decoder reproduces the encoder ------------------------------------

TEST(SearchEncoder, StandardDecoderReproducesTheEncodersRunningValues) {
    for (const Kind &kind : kKinds) {
        for (const Signal &signal : kSignals) {
            for (size_t length : kLengths) {
                const size_t samples = length / (kind.usBits / 8);
                Bytes pcm = ToPcm(signal.generate(samples, ScaleOf(kind.usBits)), kind.usBits);
                pcm.resize(length, 0x5A);  // an odd 16-bit length keeps its last byte
                const Encoded standard = EncodeAtLevel(pcm, kind, 0);
                ASSERT_EQ(standard.ulResult, WDF_CODEC_OK) << Row(kind, signal.name, length, 0);
                for (ULONG ulLevel = 1; ulLevel <= kMaxLevel + 1; ++ulLevel) {
                    SCOPED_TRACE(Row(kind, signal.name, length, ulLevel));
                    const Encoded e = EncodeSearched(pcm, kind, ulLevel);
                    ASSERT_EQ(e.ulResult, WDF_CODEC_OK);
                    // The block around the codes is the standard encoder's.
                    ASSERT_EQ(e.block.size(), standard.block.size());
                    EXPECT_EQ(ToHex(Bytes(e.block.begin(), e.block.begin() + 16)),
                              ToHex(Bytes(standard.block.begin(), standard.block.begin() + 16)));
                    EXPECT_EQ(std::memcmp(&e.header, &standard.header, sizeof e.header), 0) << "audio header";
                    // The decoder holds exactly the values the encoder assumed.
                    Bytes decoded;
                    ASSERT_TRUE(DecodeStandard(e.block, kind, &decoded));
                    ASSERT_EQ(decoded, PcmOfTrace(e.trace, kind));
                    for (uint16_t v : e.trace) ASSERT_LE(v, kind.usBits == 8 ? 255 : 65535);
                    // The public entry makes the same block, and does so again.
                    const Encoded again = EncodeAtLevel(pcm, kind, ulLevel);
                    ASSERT_EQ(again.ulResult, WDF_CODEC_OK);
                    EXPECT_EQ(again.block, e.block);
                }
            }
        }
    }
}

// Random bytes as PCM: every kind of jump, in long blocks.
TEST(SearchEncoder, RandomPcmDecodesToTheEncodersValues) {
    const uint32_t kSeed = 4242;
    std::printf("seed %u\n", kSeed);
    for (const Kind &kind : kKinds) {
        for (uint32_t round = 0; round < 6; ++round) {
            const Bytes pcm = MakeRandomBytes(64 + 997 * round, kSeed + round);
            for (ULONG ulLevel = 1; ulLevel <= kMaxLevel; ++ulLevel) {
                SCOPED_TRACE(Row(kind, "random", pcm.size(), ulLevel));
                const Encoded e = EncodeSearched(pcm, kind, ulLevel);
                ASSERT_EQ(e.ulResult, WDF_CODEC_OK);
                Bytes decoded;
                ASSERT_TRUE(DecodeStandard(e.block, kind, &decoded));
                EXPECT_EQ(decoded, PcmOfTrace(e.trace, kind));
            }
        }
    }
}

// ---- Levels ------------------------------------------------------------------

TEST(SearchEncoder, LevelZeroIsTheStandardEncoder) {
    const Bytes pcm = MakePcm(16, 2, 4096, 5);
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Bytes copy(pcm);
        MMAUDIOHEADER inHeader = StreamHeader(kind.usChannels, kind.usBits);
        MMAUDIOHEADER outHeader{};
        CodecBuffer in{copy.data(), static_cast<ULONG>(copy.size()), &inHeader};
        CodecBuffer out{nullptr, 0, &outHeader};
        ASSERT_EQ(kind.fPac2 ? WdfEncodePac2Block(&out, &in) : WdfEncodeBlock(&out, &in), WDF_CODEC_OK);
        const Bytes standard(out.pData, out.pData + out.ulLength);
        WdfFreeBlock(out.pData);
        EXPECT_EQ(EncodeAtLevel(pcm, kind, 0).block, standard);
    }
}

TEST(SearchEncoder, LevelsAboveTheMaximumEncodeAsTheMaximum) {
    const Bytes pcm = MakePcm(16, 2, 8192, 6);
    for (const Kind &kind : kKinds) {
        const Bytes top = EncodeAtLevel(pcm, kind, kMaxLevel).block;
        for (ULONG ulLevel : {kMaxLevel + 1, ULONG{1000}, ULONG{0xFFFFFFFF}}) {
            EXPECT_EQ(EncodeAtLevel(pcm, kind, ulLevel).block, top) << kind.name << " level " << ulLevel;
        }
    }
}

// Level 1 leaves less squared error than the standard encoder, every beam
// level less than level 1, and the top level less than level 2, on PCM
// like music and on a clipping sweep (fixed inputs, so the figures are
// fixed too; the look-ahead only ranks, so neighbouring levels may swap
// on such harsh input).
TEST(SearchEncoder, HigherLevelsLeaveLessError) {
    for (const Kind &kind : kKinds) {
        for (const Signal &signal : {kSignals[5], kSignals[7]}) {
            const Bytes pcm = ToPcm(signal.generate(8192, ScaleOf(kind.usBits)), kind.usBits);
            std::vector<double> errors;
            for (ULONG ulLevel = 0; ulLevel <= kMaxLevel; ++ulLevel) {
                Bytes decoded;
                ASSERT_TRUE(DecodeStandard(EncodeAtLevel(pcm, kind, ulLevel).block, kind, &decoded));
                errors.push_back(SquaredError(pcm, decoded, kind.usBits));
                std::printf("%s %s level %lu: squared error %.0f\n", kind.name, signal.name,
                            static_cast<unsigned long>(ulLevel), errors.back());
            }
            const std::string row = std::string(kind.name) + " / " + signal.name;
            EXPECT_LT(errors[1], errors[0]) << row;
            for (ULONG ulLevel = 2; ulLevel <= kMaxLevel; ++ulLevel) EXPECT_LT(errors[ulLevel], errors[1]) << row;
            EXPECT_LT(errors[kMaxLevel], errors[2]) << row;
        }
    }
}

// ---- Level 1: the cheapest of three moves, one sample ahead ------------------

struct Level1Vector {
    const char *name;
    Kind kind;
    const char *pcm;
    const char *block;
};

// Worked by hand: "PACK" mono 0, 0, 100, 90, -100, -100, 32767, -32768
// decodes to 0, 0, 128, 64, -64, -64, 32704, -64 (the nearest values
// would be 0, 0, 128, 96, -160, -96, 32672, -96: at 90, 64 leaves more
// error than 96 but then reaches -100 within 36 where 96 gets within 60
// only); 8-bit mono 80 80 8E 8E 20 20 FF 00 to 80 80 90 90 10 30 B0 30;
// "PAC2" mono 0, 5, ..., 75 aims at the pair means 2.5, 12.5, ... and
// decodes to 4, 4, 12, 12, 20, 20, 36, 36, 44, 44, 52, 52, 60, 60, 76, 76
// (nearest: 2, 2, 10, 10, ...; 4 then reaches 12.5 within 0.5).
const Level1Vector kLevel1Vectors[] = {
    {"pack_mono", {"pack_mono", 16, 1, false}, "0000 0000 6400 5A00 9CFF 9CFF FF7F 0080",
     "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF 67 F7 FF B8"},
    {"8bit_mono", {"8bit_mono", 8, 1, false}, "80 80 8E 8E 20 20 FF 00",
     "50 41 43 4B 80 00 80 00 04 00 00 00 00 00 00 00 77 74 5F F7"},
    {"pac2_mono", {"pac2_mono", 16, 1, true},
     "0000 0500 0A00 0F00 1400 1900 1E00 2300 2800 2D00 3200 3700 3C00 4100 4600 4B00",
     "50 41 43 32 00 80 05 80 04 00 00 00 01 00 00 00 32 43 33 43 00"},
};

TEST(SearchEncoder, LevelOneKnownBlocks) {
    for (const Level1Vector &v : kLevel1Vectors) {
        const Encoded e = EncodeAtLevel(FromHex(v.pcm), v.kind, 1);
        ASSERT_EQ(e.ulResult, WDF_CODEC_OK) << v.name;
        EXPECT_EQ(ToHex(e.block), ToHex(FromHex(v.block))) << v.name;
    }
}

// Every level-1 code makes the move, of the power of two towards its
// target that does not pass it, the one that does (in range) and staying,
// whose squared error plus the smallest squared error any one code could
// then leave on the channel's next target in the block is the smallest,
// the first of them on a tie; the last code of a channel counts its own
// error only. Errors are doubled, so that a PAC2 pair's mean is a whole
// number; the smallest next error is found over every code.
TEST(SearchEncoder, LevelOneTakesTheCheapestMoveLookingOneAhead) {
    for (const Kind &kind : kKinds) {
        for (const Signal &signal : kSignals) {
            const Bytes pcm = ToPcm(signal.generate(2048, ScaleOf(kind.usBits)), kind.usBits);
            const Encoded e = EncodeSearched(pcm, kind, 1);
            ASSERT_EQ(e.ulResult, WDF_CODEC_OK);
            const long lMax = kind.usBits == 8 ? 255 : 65535;
            const int maxExponent = kind.usBits == 8 ? 7 : 15;
            const size_t width = kind.usBits / 8;
            auto value = [&](size_t sample) {
                const size_t at = sample * width;
                return width == 1 ? static_cast<long>(pcm[at]) : static_cast<long>(GetLe16At(pcm, at) ^ 0x8000U);
            };
            // Doubled target of code t: twice the sample, or the sum of a PAC2 pair.
            auto target2 = [&](size_t t) {
                const size_t c = t % kind.usChannels;
                const size_t i = t / kind.usChannels;  // the channel's code
                const size_t sample = HalfRate(kind) ? 2 * i * kind.usChannels + c : t;
                return HalfRate(kind) ? value(sample) + value(sample + kind.usChannels) : 2 * value(sample);
            };
            auto nearestError = [&](long from, long next2) {
                long best = std::labs(2 * from - next2);
                for (int k = 0; k <= maxExponent; ++k) {
                    for (long to : {from + (1L << k), from - (1L << k)}) {
                        if (to >= 0 && to <= lMax) best = std::min(best, std::labs(2 * to - next2));
                    }
                }
                return best;
            };
            for (size_t t = 0; t < e.trace.size(); ++t) {
                const size_t c = t % kind.usChannels;
                const long previous =
                    t >= kind.usChannels ? e.trace[t - kind.usChannels] : static_cast<long>(GetLe16At(e.block, 4 + 2 * c));
                const long t2 = target2(t);
                const bool fNext = t + kind.usChannels < e.trace.size();
                const long d2 = t2 - 2 * previous;
                const long lSign = d2 < 0 ? -1 : 1;
                long lTowards = 0;
                while (2 * (lTowards == 0 ? 1 : 2 * lTowards) <= std::labs(d2)) lTowards = lTowards == 0 ? 1 : 2 * lTowards;
                std::vector<long> moves = {previous + lSign * lTowards};
                if (lTowards != 0 && previous + lSign * 2 * lTowards >= 0 && previous + lSign * 2 * lTowards <= lMax) {
                    moves.push_back(previous + lSign * 2 * lTowards);
                }
                moves.push_back(previous);
                auto cost = [&](long to) {
                    const long e0 = t2 - 2 * to;
                    const long e1 = fNext ? nearestError(to, target2(t + kind.usChannels)) : 0;
                    return e0 * e0 + e1 * e1;
                };
                long expected = moves[0];
                for (long to : moves) {
                    if (cost(to) < cost(expected)) expected = to;
                }
                ASSERT_EQ(static_cast<long>(e.trace[t]), expected) << Row(kind, signal.name, pcm.size(), 1) << ", code " << t;
            }
        }
    }
}

// ---- Channels and blocks ------------------------------------------------------

// In stereo each channel is a search of its own: changing the right
// channel leaves the left channel's values as they were.
TEST(SearchEncoder, StereoChannelsAreSearchedApart) {
    for (const Kind &kind : kKinds) {
        if (kind.usChannels != 2) continue;
        const Scale scale = ScaleOf(kind.usBits);
        const std::vector<int> left = MusicLike(3000, scale);
        std::vector<int> a;
        std::vector<int> b;
        const std::vector<int> otherRight = Noise(3000, scale);
        for (size_t i = 0; i < left.size(); ++i) {
            a.insert(a.end(), {left[i], left[(i * 31) % left.size()]});
            b.insert(b.end(), {left[i], otherRight[i]});
        }
        for (ULONG ulLevel = 1; ulLevel <= kMaxLevel; ++ulLevel) {
            const Encoded ea = EncodeSearched(ToPcm(a, kind.usBits), kind, ulLevel);
            const Encoded eb = EncodeSearched(ToPcm(b, kind.usBits), kind, ulLevel);
            ASSERT_EQ(ea.trace.size(), eb.trace.size());
            for (size_t t = 0; t < ea.trace.size(); t += 2) {
                ASSERT_EQ(ea.trace[t], eb.trace[t]) << kind.name << " level " << ulLevel << ", left code " << t;
            }
        }
    }
}

// ---- Refusals and memory --------------------------------------------------------

struct Refusal {
    const char *name;
    USHORT usBits;
    USHORT usChannels;
    size_t length;
    bool fNullData;
};

const Refusal kRefusals[] = {
    {"bits_12", 12, 2, 64, false},        {"bits_0", 0, 1, 64, false},      {"bits_24", 24, 2, 64, false},
    {"channels_0_16bit", 16, 0, 64, false}, {"channels_3_16bit", 16, 3, 64, false},
    {"channels_3_8bit", 8, 3, 64, false}, {"length_0_16bit", 16, 2, 0, false}, {"length_0_8bit", 8, 1, 0, false},
    {"null_data_16bit", 16, 1, 64, true}, {"null_data_8bit", 8, 2, 64, true},
};

// Every level answers bad input as the standard encoder does, and leaves
// the output descriptor as it does.
TEST(SearchEncoder, BadInputEndsAsForTheStandardEncoder) {
    for (const Refusal &r : kRefusals) {
        for (bool fPac2 : {false, true}) {
            const Bytes pcm(r.length, 0x33);
            const MMAUDIOHEADER header = StreamHeader(r.usChannels, r.usBits);
            auto run = [&](ULONG ulLevel) {
                auto op = [&](CodecBuffer *out, const CodecBuffer *in) {
                    CodecBuffer patched = *in;
                    if (r.fNullData) patched.pData = nullptr;
                    return fPac2 ? WdfEncodePac2BlockAtLevel(out, &patched, ulLevel)
                                 : WdfEncodeBlockAtLevel(out, &patched, ulLevel);
                };
                Bytes copy(pcm);
                MMAUDIOHEADER inHeader = header;
                MMAUDIOHEADER outHeader{};
                CodecBuffer in{copy.empty() ? nullptr : copy.data(), static_cast<ULONG>(copy.size()), &inHeader};
                BYTE sentinel = 0;
                CodecBuffer out{&sentinel, 0xDEAD, &outHeader};
                const ULONG ulResult = op(&out, &in);
                const bool fUntouched = out.pData == &sentinel && out.ulLength == 0xDEAD;
                if (!fUntouched && out.pData != nullptr) WdfFreeBlock(out.pData);
                return std::make_pair(ulResult, fUntouched);
            };
            const auto standard = run(0);
            EXPECT_EQ(standard.first, WDF_CODEC_BAD_INPUT) << r.name;
            for (ULONG ulLevel = 1; ulLevel <= kMaxLevel; ++ulLevel) {
                EXPECT_EQ(run(ulLevel), standard) << r.name << (fPac2 ? " pac2" : " pack") << " level " << ulLevel;
            }
        }
    }
    for (ULONG ulLevel = 1; ulLevel <= kMaxLevel; ++ulLevel) {
        MMAUDIOHEADER header = StreamHeader(2, 16);
        BYTE data[16] = {};
        CodecBuffer in{data, sizeof data, &header};
        CodecBuffer out{nullptr, 0, &header};
        EXPECT_EQ(WdfEncodeBlockAtLevel(nullptr, &in, ulLevel), WDF_CODEC_BAD_INPUT);
        EXPECT_EQ(WdfEncodeBlockAtLevel(&out, nullptr, ulLevel), WDF_CODEC_BAD_INPUT);
        EXPECT_EQ(WdfEncodePac2BlockAtLevel(nullptr, &in, ulLevel), WDF_CODEC_BAD_INPUT);
        CodecBuffer noHeader{data, sizeof data, nullptr};
        EXPECT_EQ(WdfEncodeBlockAtLevel(&out, &noHeader, ulLevel), WDF_CODEC_BAD_INPUT);
    }
}

// Inputs shorter than the first samples: the missing bytes count as zero,
// as the standard encoder has it.
TEST(SearchEncoder, ShortInputsGiveTheStandardHeaderOnlyBlocks) {
    for (const Kind &kind : kKinds) {
        for (size_t length = 1; length < 32; ++length) {
            Bytes pcm(length);
            for (size_t i = 0; i < length; ++i) pcm[i] = static_cast<uint8_t>(0x91 + 13 * i);
            const Encoded standard = EncodeAtLevel(pcm, kind, 0);
            for (ULONG ulLevel = 1; ulLevel <= kMaxLevel; ++ulLevel) {
                const Encoded e = EncodeAtLevel(pcm, kind, ulLevel);
                ASSERT_EQ(e.ulResult, standard.ulResult);
                if (GetLe32At(standard.block, 8) == 0) {
                    EXPECT_EQ(ToHex(e.block), ToHex(standard.block)) << kind.name << " " << length << " bytes";
                }
            }
        }
    }
}

// A memory block that cannot be had ends with WDF_CODEC_NO_MEMORY, out
// cleared and nothing left allocated; every memory call is failed in turn.
TEST(SearchEncoder, MemoryFailureEndsWithNoMemory) {
    const Bytes pcm = MakePcm(16, 2, 4096, 9);
    for (const Kind &kind : kKinds) {
        for (ULONG ulLevel = 0; ulLevel <= kMaxLevel; ++ulLevel) {
            bool fDone = false;
            for (ULONG k = 1; !fDone && k < 10; ++k) {
                SCOPED_TRACE(std::string(kind.name) + " level " + std::to_string(ulLevel) + ", memory call " +
                             std::to_string(k) + " fails");
                const LONG lLive = DosTestLiveMemObjects();
                Bytes copy(pcm);
                MMAUDIOHEADER inHeader = StreamHeader(kind.usChannels, kind.usBits);
                MMAUDIOHEADER outHeader{};
                CodecBuffer in{copy.data(), static_cast<ULONG>(copy.size()), &inHeader};
                BYTE sentinel = 0;
                CodecBuffer out{&sentinel, 0xDEAD, &outHeader};
                DosTestFailMemCall(k, 0);
                const ULONG ulResult =
                    kind.fPac2 ? WdfEncodePac2BlockAtLevel(&out, &in, ulLevel) : WdfEncodeBlockAtLevel(&out, &in, ulLevel);
                DosTestFailMemCall(0, 0);
                if (ulResult == WDF_CODEC_OK) {
                    fDone = true;
                    WdfFreeBlock(out.pData);
                } else {
                    EXPECT_EQ(ulResult, WDF_CODEC_NO_MEMORY);
                    EXPECT_EQ(out.pData, nullptr);
                    EXPECT_EQ(out.ulLength, 0U);
                }
                EXPECT_EQ(DosTestLiveMemObjects(), lLive);
            }
            EXPECT_TRUE(fDone) << "the encoder never succeeded";
        }
    }
}

}  // namespace
}  // namespace wdftest
