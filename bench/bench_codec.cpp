// Throughput of the block codec in MB/s of PCM (decoded PCM out for the
// decoders, PCM in for the encoders), for 8- and 16-bit, mono and stereo,
// "PACK" and "PAC2", at 4096-byte and 64 KiB blocks, against memcpy of
// the same PCM size measured in the same run. Every call is a whole codec
// operation: header copy, checks, the output memory block, the pass, free.
//
//   bench_codec --benchmark_repetitions=3
//
// prints Google Benchmark's table and then one line per case with the
// median rate and its ratio to memcpy of that size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec.h"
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
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool fMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool fSingle = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!fMedian && !fSingle) continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            std::string name = run.run_name.function_name;
            rates_[name] = it->second.value;
            order_.push_back(name);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %12s %10s\n", "case (median)", "MB/s", "x memcpy");
        for (const std::string &name : order_) {
            const std::string size = name.substr(name.rfind('/') + 1);
            const auto base = rates_.find("memcpy/" + size);
            const double mbps = rates_[name] / 1e6;
            if (base == rates_.end() || name.rfind("memcpy/", 0) == 0) {
                std::printf("%-32s %12.0f %10s\n", name.c_str(), mbps, "-");
            } else {
                std::printf("%-32s %12.0f %10.3f\n", name.c_str(), mbps, rates_[name] / base->second);
            }
        }
    }

private:
    std::map<std::string, double> rates_;
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char **argv) {
    const size_t sizes[] = {4096, 65536};
    for (size_t size : sizes) {
        benchmark::RegisterBenchmark(("memcpy/" + std::to_string(size)).c_str(), RunMemcpy, size);
    }
    for (bool fDecode : {true, false}) {
        for (USHORT usBits : {USHORT{16}, USHORT{8}}) {
            for (USHORT usChannels : {USHORT{2}, USHORT{1}}) {
                for (bool fPac2 : {false, true}) {
                    if (usBits == 8 && fPac2) continue;  // 8-bit blocks are "PACK" only
                    for (size_t size : sizes) {
                        const Case c{fDecode, usBits, usChannels, fPac2, size};
                        benchmark::RegisterBenchmark(CaseName(c).c_str(), RunCodecCase, c);
                    }
                }
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
