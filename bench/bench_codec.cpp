// Throughput of the block codec in MB/s of PCM (decoded PCM out for the
// decoders, PCM in for the encoders), for 8- and 16-bit, mono and stereo,
// "PACK" and "PAC2", at 4096-byte and 64 KiB blocks, against memcpy of
// the same PCM size measured in the same run. Every call is a whole codec
// operation: header copy, checks, the output memory block, the pass, free.
//
// Beside the 16-bit mono decoder run other loops that decode the same
// blocks to the same bytes (checked before they are timed), each with the
// same output memory block around it (loop/...): the plain one, which
// takes the running value through a 32-bit register with the sample in
// its upper half and forms each step from its nibble; the decoder's
// earlier loop (64-bit steps with add, set and keep masks); and the
// decoder's loop without its per-group choice of the shorter chain.
//
//   bench_codec --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//
// prints Google Benchmark's table and then one line per case with the
// median rate, its ratio to memcpy of that size and, where there is one,
// to its reference measured in the same run: the fastest of the loops for
// 16-bit mono "PACK" decode, 16-bit "PACK" encode of the same channels
// for 8-bit encode. (The machine may be shared: random interleaving
// spreads its noise over all cases alike.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "code_step.h"
#include "codec.h"
#include "fast_le.h"
#include "memory_block.h"
#include "wdf_builders.h"

namespace {

using wdftest::Bytes;

using CodecOperation = ULONG (*)(CodecBuffer *, const CodecBuffer *);

struct Case {
    bool fDecode;
    USHORT usBits;
    USHORT usChannels;
    bool fPac2;
    size_t pcmBytes;
};

std::string CaseName(const Case &c) {
    return std::string(c.fDecode ? "decode" : "encode") + "/" + std::to_string(c.usBits) + "bit/" +
           (c.usChannels == 2 ? "stereo" : "mono") + "/" + (c.usBits == 8 ? "PACK" : c.fPac2 ? "PAC2" : "PACK") + "/" +
           std::to_string(c.pcmBytes);
}

void RunCodecCase(benchmark::State &state, Case c) {
    MMAUDIOHEADER header = wdftest::StreamHeader(c.usChannels, c.usBits, 44100);
    const CodecOperation encoder = c.fPac2 ? WdfEncodePac2Block : WdfEncodeBlock;
    Bytes pcm = wdftest::MakeTonePcm(c.usBits, c.usChannels, c.pcmBytes, 1234);
    Bytes input = pcm;
    if (c.fDecode) {
        // The block that decodes to pcmBytes of PCM (a "PAC2" block codes
        // every second sample of them and writes each one twice).
        CodecBuffer in{pcm.data(), static_cast<ULONG>(pcm.size()), &header};
        MMAUDIOHEADER outHeader{};
        CodecBuffer out{nullptr, 0, &outHeader};
        if (encoder(&out, &in) != WDF_CODEC_OK) {
            state.SkipWithError("encode failed");
            return;
        }
        input.assign(out.pData, out.pData + out.ulLength);
        WdfFreeBlock(out.pData);
    }
    const CodecOperation op = c.fDecode ? WdfDecodeBlock : encoder;
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{input.data(), static_cast<ULONG>(c.fDecode ? input.size() - 16 : input.size()), &header};
    ULONG ulPcm = 0;
    for (auto _ : state) {
        CodecBuffer out{nullptr, 0, &outHeader};
        if (op(&out, &in) != WDF_CODEC_OK) {
            state.SkipWithError("codec failed");
            return;
        }
        benchmark::DoNotOptimize(out.pData);
        benchmark::ClobberMemory();
        ulPcm = c.fDecode ? out.ulLength : in.ulLength;
        WdfFreeBlock(out.pData);
    }
    if (ulPcm != c.pcmBytes) state.SkipWithError("unexpected PCM size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.pcmBytes));
}

// ---- Other loops for 16-bit mono "PACK" blocks -------------------------------

// What the loops read of the "PACK" block at pbBlock: the first value, the
// codes and the direction bytes.
struct MonoBlock {
    uint32_t ulFirst;
    ULONG ulCodeCount;
    const uint8_t *pbCodes;
    const uint8_t *pbDirections;
};

MonoBlock MonoBlockAt(const uint8_t *pbBlock) {
    const ULONG n = WdfGetLe32(pbBlock + 8);
    return {WdfGetLe16(pbBlock + 4), n, pbBlock + 16, pbBlock + 16 + n};
}

// The plain loop. R holds the running value in its upper half and zeros
// below; a step is an add or subtract of 2^(k + 16), or for exponent 15 a
// set or clear of the top bit, and the carry or borrow out of the first
// code's step is found by comparing.
inline uint32_t PlainCodeByte(uint32_t R, unsigned c, unsigned d, uint8_t *pbOut) {
    const unsigned kLow = c & 15U;
    uint32_t ulCarry = 0;  // what a carry (1) or borrow (0xFFFF) puts in the upper half
    if (kLow == 15) {
        R = (d & 1U) != 0 ? R & 0x7FFFFFFFU : R | 0x80000000U;
    } else {
        const uint32_t ulStep = 1U << (kLow + 16);
        if ((d & 1U) != 0) {
            ulCarry = R < ulStep ? 0xFFFF0000U : 0;
            R -= ulStep;
        } else {
            ulCarry = R + ulStep < R ? 0x10000U : 0;
            R += ulStep;
        }
    }
    const uint32_t ulFirst = R >> 16;
    R |= ulCarry;  // the copy into the high half: the first sample ORed with the carry
    const unsigned kHigh = c >> 4;
    if (kHigh == 15) {
        R = (d & 2U) != 0 ? R & 0x7FFFFFFFU : R | 0x80000000U;
    } else {
        const uint32_t ulStep = 1U << (kHigh + 16);
        R = (d & 2U) != 0 ? R - ulStep : R + ulStep;
    }
    WdfStoreLe32(pbOut, ((R & 0xFFFF0000U) | ulFirst) ^ WDF_OFFSET_BINARY_PAIR);
    return R;
}

// Every loop takes the code bytes four at a time with the direction byte
// that serves them, as the decoder does; CodeByte gets the running value,
// the code byte and its two direction bits.
template <uint32_t (*CodeByte)(uint32_t, unsigned, unsigned, uint8_t *)>
void DecodeMono(const MonoBlock &b, uint8_t *pbOut) {
    uint32_t A = b.ulFirst << 16;
    const ULONG ulGroups = b.ulCodeCount / 4;
    for (ULONG g = 0; g < ulGroups; ++g) {
        const unsigned ulDirections = b.pbDirections[g];
#pragma GCC unroll 4
        for (unsigned i = 0; i < 4; ++i) {
            A = CodeByte(A, b.pbCodes[4 * g + i], (ulDirections >> (2 * i)) & 3U, pbOut + 16 * g + 4 * i);
        }
    }
    for (ULONG j = 4 * ulGroups; j < b.ulCodeCount; ++j) {
        A = CodeByte(A, b.pbCodes[j], (b.pbDirections[ulGroups] >> (2 * (j % 4))) & 3U, pbOut + 4 * j);
    }
}

// Step tables of the two other loops, as the decoder keeps them: by the
// index i = c | d << 8 of a code byte c and its two direction bits d, the
// low nibble's step raised 16 bits in 64 bits at i & 0x10F, the high
// nibble's on the high half at i >> 4.
constexpr unsigned LowIndex(unsigned i) { return i & 0x10FU; }
constexpr unsigned HighIndex(unsigned i) { return i >> 4; }

struct MonoStepTables {
    uint64_t aullLowAdd[0x110], aullLowSet[0x110], aullLowKeep[0x110], aullLowOr[0x110], aullLowOrAdd[0x110];
    uint32_t aulHighAdd[64], aulHighSet[64], aulHighKeep[64], aulHighOr[64], aulHighOrAdd[64];
};

constexpr uint64_t Raised(uint32_t ulAdd) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ulAdd)) * 65536);
}

constexpr MonoStepTables MakeMonoStepTables() {
    MonoStepTables t{};
    for (unsigned i = 0; i < 1024; ++i) {
        const unsigned c = i & 0xFFU;
        const WdfCodeStep low = WdfCodeStep16(c & 15U, ((i >> 8) & 1U) != 0, 0);
        const WdfCodeStep high = WdfCodeStep16(c >> 4, ((i >> 9) & 1U) != 0, 16);
        const unsigned l = LowIndex(i);
        const unsigned h = HighIndex(i);
        t.aullLowAdd[l] = Raised(low.ulAdd);
        t.aullLowSet[l] = static_cast<uint64_t>(low.ulSet) << 16;
        t.aullLowKeep[l] = ~(static_cast<uint64_t>(~low.ulKeep) << 16);
        t.aullLowOr[l] = static_cast<uint64_t>(WdfOrThenAdd(low).ulOr) << 16;
        t.aullLowOrAdd[l] = Raised(WdfOrThenAdd(low).ulAdd);
        t.aulHighAdd[h] = high.ulAdd;
        t.aulHighSet[h] = high.ulSet;
        t.aulHighKeep[h] = high.ulKeep;
        t.aulHighOr[h] = WdfOrThenAdd(high).ulOr;
        t.aulHighOrAdd[h] = WdfOrThenAdd(high).ulAdd;
    }
    return t;
}

constexpr MonoStepTables kMonoSteps = MakeMonoStepTables();

// The decoder's earlier loop: A keeps the running value 16 bits up, each
// step is ((A + add) | set) & keep, the low one in 64 bits.
inline uint32_t MaskedCodeByte(uint32_t A, unsigned c, unsigned d, uint8_t *pbOut) {
    const unsigned i = c | (d << 8);
    const unsigned l = LowIndex(i);
    const unsigned h = HighIndex(i);
    const uint64_t W = ((A + kMonoSteps.aullLowAdd[l]) | kMonoSteps.aullLowSet[l]) & kMonoSteps.aullLowKeep[l];
    const uint32_t ulMerged = static_cast<uint32_t>(W >> 16) | (static_cast<uint32_t>(W) & 0xFFFF0000U);
    const uint32_t y = ((ulMerged + kMonoSteps.aulHighAdd[h]) | kMonoSteps.aulHighSet[h]) & kMonoSteps.aulHighKeep[h];
    WdfStoreLe32(pbOut, y ^ WDF_OFFSET_BINARY_PAIR);
    return y;
}

// The decoder's steps, (A | or) + add, without its choice of the shorter
// chain for groups without a low exponent 15.
inline uint32_t OrAddCodeByte(uint32_t A, unsigned c, unsigned d, uint8_t *pbOut) {
    const unsigned i = c | (d << 8);
    const unsigned l = LowIndex(i);
    const unsigned h = HighIndex(i);
    const uint64_t W = (A | kMonoSteps.aullLowOr[l]) + kMonoSteps.aullLowOrAdd[l];
    const auto ulAccumulator = static_cast<uint32_t>(W >> 16);
    const uint32_t y = (ulAccumulator | (static_cast<uint32_t>(W) | kMonoSteps.aulHighOr[h])) + kMonoSteps.aulHighOrAdd[h];
    WdfStoreLe32(pbOut, (((ulAccumulator ^ y) & 0xFFFFU) ^ y) ^ WDF_OFFSET_BINARY_PAIR);
    return y;
}

using MonoLoop = void (*)(const MonoBlock &, uint8_t *);

struct LoopCase {
    const char *name;
    MonoLoop loop;
};

const LoopCase kMonoLoops[] = {
    {"plain", DecodeMono<PlainCodeByte>},
    {"masked", DecodeMono<MaskedCodeByte>},
    {"or_add", DecodeMono<OrAddCodeByte>},
};

void RunMonoLoop(benchmark::State &state, LoopCase loop, size_t pcmBytes) {
    MMAUDIOHEADER header = wdftest::StreamHeader(1, 16, 44100);
    Bytes pcm = wdftest::MakeTonePcm(16, 1, pcmBytes, 1234);
    CodecBuffer in{pcm.data(), static_cast<ULONG>(pcm.size()), &header};
    MMAUDIOHEADER outHeader{};
    CodecBuffer out{nullptr, 0, &outHeader};
    if (WdfEncodeBlock(&out, &in) != WDF_CODEC_OK) {
        state.SkipWithError("encode failed");
        return;
    }
    Bytes block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    CodecBuffer blockIn{block.data(), static_cast<ULONG>(block.size() - 16), &header};
    out = CodecBuffer{nullptr, 0, &outHeader};
    if (WdfDecodeBlock(&out, &blockIn) != WDF_CODEC_OK || out.ulLength != pcmBytes) {
        state.SkipWithError("decode failed");
        return;
    }
    const Bytes expected(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);

    const MonoBlock mono = MonoBlockAt(block.data());
    const ULONG ulRequest = mono.ulCodeCount * 4 + 256;  // as the decoder asks
    Bytes check(ulRequest);
    loop.loop(mono, check.data());
    if (!std::equal(expected.begin(), expected.end(), check.begin())) {
        state.SkipWithError("the loop does not decode as the decoder does");
        return;
    }
    for (auto _ : state) {
        auto *pbOut = static_cast<uint8_t *>(WdfAllocBlock(ulRequest));
        loop.loop(mono, pbOut);
        benchmark::DoNotOptimize(pbOut);
        benchmark::ClobberMemory();
        WdfFreeBlock(pbOut);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pcmBytes));
}

// Source and destination half a page apart modulo 4 KiB: a destination a
// few bytes behind its source modulo 4 KiB (as two heap blocks allocated in
// a row tend to be) makes some memcpy implementations an order of
// magnitude slower, which would flatter every ratio.
void RunMemcpy(benchmark::State &state, size_t bytes) {
    Bytes buffer(2 * bytes + 8192);
    const Bytes pcm = wdftest::MakeTonePcm(16, 2, bytes, 1234);
    uint8_t *src = buffer.data();
    uint8_t *dst = buffer.data() + bytes + 2048;
    std::memcpy(src, pcm.data(), bytes);
    for (auto _ : state) {
        std::memcpy(dst, src, bytes);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Console output as usual, and a summary of medians (or single runs)
// against memcpy of the same size at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<std::string> order) : order_(std::move(order)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool fMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool fSingle = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!fMedian && !fSingle) continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            rates_[run.run_name.function_name] = it->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %10s %10s %12s\n", "case (median)", "MB/s", "x memcpy", "x reference");
        for (const std::string &name : order_) {
            if (rates_.find(name) == rates_.end()) continue;
            const std::string size = name.substr(name.rfind('/') + 1);
            const auto base = rates_.find("memcpy/" + size);
            const double rate = rates_[name];
            std::printf("%-36s %10.0f", name.c_str(), rate / 1e6);
            if (base == rates_.end() || name.rfind("memcpy/", 0) == 0) {
                std::printf(" %10s", "-");
            } else {
                std::printf(" %10.3f", rate / base->second);
            }
            const double reference = Reference(name, size);
            if (reference > 0) {
                std::printf(" %12.3f\n", rate / reference);
            } else {
                std::printf(" %12s\n", "-");
            }
        }
    }

private:
    // 16-bit mono "PACK" decode against the fastest loop of its size;
    // 8-bit encode against 16-bit "PACK" encode of the same channels.
    double Reference(const std::string &name, const std::string &size) const {
        if (name == "decode/16bit/mono/PACK/" + size) {
            double fastest = 0;
            for (const LoopCase &loop : kMonoLoops) {
                const auto it = rates_.find(std::string("loop/16bit/mono/PACK/") + loop.name + "/" + size);
                if (it != rates_.end()) fastest = std::max(fastest, it->second);
            }
            return fastest;
        }
        for (const char *channels : {"stereo", "mono"}) {
            if (name == std::string("encode/8bit/") + channels + "/PACK/" + size) {
                const auto it = rates_.find(std::string("encode/16bit/") + channels + "/PACK/" + size);
                return it != rates_.end() ? it->second : 0;
            }
        }
        return 0;
    }

    std::map<std::string, double> rates_;
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> names;
    auto add = [&names](const std::string &name, auto function, auto argument) {
        benchmark::RegisterBenchmark(name.c_str(), function, argument);
        names.push_back(name);
    };
    const size_t sizes[] = {4096, 65536};
    for (size_t size : sizes) add("memcpy/" + std::to_string(size), RunMemcpy, size);
    for (bool fDecode : {true, false}) {
        for (USHORT usBits : {USHORT{16}, USHORT{8}}) {
            for (USHORT usChannels : {USHORT{2}, USHORT{1}}) {
                for (bool fPac2 : {false, true}) {
                    if (usBits == 8 && fPac2) continue;  // 8-bit blocks are "PACK" only
                    for (size_t size : sizes) {
                        const Case c{fDecode, usBits, usChannels, fPac2, size};
                        add(CaseName(c), RunCodecCase, c);
                    }
                }
            }
        }
    }
    for (const LoopCase &loop : kMonoLoops) {
        for (size_t size : sizes) {
            add(std::string("loop/16bit/mono/PACK/") + loop.name + "/" + std::to_string(size),
                [](benchmark::State &state, std::pair<LoopCase, size_t> a) { RunMonoLoop(state, a.first, a.second); },
                std::make_pair(loop, size));
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(names);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
