// What the library costs over the MMIO calls it is built on, measured in
// alternating passes of the same run on a ten-minute 16-bit stereo 44.1 kHz
// file in the page cache (recorded by the library in 4096-byte blocks):
//
//   read/lib_vs_mmio    the whole file read through wdf_read_int16 in
//                       4096-frame calls (open, block walk, reads, close),
//                       against mmioRead through the WDF IOProc on "DOS " in
//                       pieces of the same size; MB/s of PCM and the ratio
//                       (target: at least 0.90);
//   seek/lib_vs_mmio    a seek to a random frame followed by a read of that
//                       frame: wdf_seek (sample-accurate) against mmioSeek
//                       (to the block's start) on a handle whose index is
//                       built; also the seeks alone; the difference in units
//                       of one block's decode (WdfDecodeBlock of a
//                       4096-byte block; target: at most 1).
//
//   walk/memory, walk/file
//                       the block list of the whole file (wdf_get_info on
//                       a fresh open) of the file in memory and of the file
//                       in the page cache: nanoseconds per block (target
//                       for memory: well under 50; the file adds the
//                       kernel's copy of every page, as each holds headers);
//   words/memory        wdf_get_block of every block after the walk, as
//                       `wdf info` asks for them: nanoseconds per block.
//
//   bench_lib --benchmark_repetitions=3
//
// prints Google Benchmark's table, then the figures that matter. Files go
// to the temporary folder (TMPDIR).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "median_summary.h"
#include "codec.h"
#include "memory_block.h"
#include "mmio.h"
#include "wdf.h"
#include "wdf_ioproc.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRate = 44100;
constexpr size_t kFrameBytes = 4;
constexpr size_t kCallFrames = 4096;
constexpr size_t kTenMinutesFrames = size_t{600} * kRate;

// Music-like PCM: two tones and some noise per channel.
Bytes MakePcm(size_t frames) {
    std::mt19937 rng(99);
    Bytes pcm(frames * kFrameBytes);
    for (size_t i = 0; i + 2 <= pcm.size(); i += 2) {
        const size_t frame = i / 4;
        const double channel = static_cast<double>((i / 2) % 2);
        const double t = static_cast<double>(frame) / kRate;
        const double v = 0.5 * std::sin(2 * 3.14159265 * (220.0 + 110.0 * channel) * t) +
                         0.25 * std::sin(2 * 3.14159265 * 3520.0 * t) +
                         0.05 * (static_cast<double>(rng() % 2001) / 1000.0 - 1.0);
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(v * 30000));
        pcm[i] = static_cast<uint8_t>(s);
        pcm[i + 1] = static_cast<uint8_t>(s >> 8);
    }
    return pcm;
}

struct Fixture {
    std::string dir;
    std::string file;
    Bytes oneBlock;  // a 4096-byte block of the file, for the decode unit
    uint64_t pcmBytes = 0;

    Fixture() {
        mmioInstallIOProc(mmioFOURCC('W', 'D', 'F', ' '), MMIOENTRY, MMIO_INSTALLPROC);
        dir = (std::filesystem::temp_directory_path() / ("wdf-bench-lib-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        file = dir + "/ten-minutes.wdf";
        const Bytes pcm = MakePcm(kTenMinutesFrames);
        pcmBytes = pcm.size();
        wdf_format format{};
        format.struct_size = sizeof format;
        format.rate = kRate;
        format.channels = 2;
        format.bits = 16;
        format.block_bytes = 4096;
        wdf_file *h = wdf_new();
        if (h == nullptr || wdf_create_path(h, file.c_str(), &format) != WDF_OK ||
            wdf_write_pcm(h, pcm.data(), kTenMinutesFrames) != static_cast<int64_t>(kTenMinutesFrames) ||
            wdf_close(h, nullptr) != WDF_OK) {
            std::fprintf(stderr, "bench_lib: cannot record %s: %s\n", file.c_str(), wdf_last_message(h));
            std::abort();
        }
        wdf_delete(h);
        MMAUDIOHEADER in{}, out{};
        in.mmXWAVHeader.WAVEHeader.usChannels = 2;
        in.mmXWAVHeader.WAVEHeader.usBitsPerSample = 16;
        CodecBuffer input{const_cast<BYTE *>(pcm.data()), 4096, &in};
        CodecBuffer output{nullptr, 0, &out};
        if (WdfEncodeBlock(&output, &input) != WDF_CODEC_OK) std::abort();
        oneBlock.assign(output.pData, output.pData + output.ulLength);
        WdfFreeBlock(output.pData);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture &TheFixture() {
    static Fixture fixture;
    return fixture;
}

HMMIO OpenThroughMmio(const std::string &name) {
    MMIOINFO info{};
    info.fccIOProc = mmioFOURCC('W', 'D', 'F', ' ');
    info.fccChildIOProc = FOURCC_DOS;
    return mmioOpen(const_cast<char *>(name.c_str()), &info, MMIO_READ);
}

size_t MmioReadPass(const Fixture &f) {
    std::vector<int16_t> buffer(kCallFrames * 2);
    HMMIO h = OpenThroughMmio(f.file);
    if (h == nullptr) std::abort();
    size_t bytes = 0;
    LONG lGot;
    while ((lGot = mmioRead(h, reinterpret_cast<char *>(buffer.data()), static_cast<LONG>(kCallFrames * kFrameBytes))) > 0) {
        bytes += static_cast<size_t>(lGot);
    }
    mmioClose(h, 0);
    if (bytes != f.pcmBytes) std::abort();
    return bytes;
}

size_t LibReadPass(const Fixture &f) {
    std::vector<int16_t> buffer(kCallFrames * 2);
    wdf_file *h = wdf_new();
    if (h == nullptr || wdf_open_path(h, f.file.c_str()) != WDF_OK) std::abort();
    size_t bytes = 0;
    int64_t got;
    while ((got = wdf_read_int16(h, buffer.data(), kCallFrames)) > 0) bytes += static_cast<size_t>(got) * kFrameBytes;
    wdf_close(h, nullptr);
    wdf_delete(h);
    if (bytes != f.pcmBytes) std::abort();
    return bytes;
}

double SecondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ReadLibAgainstMmio(benchmark::State &state) {
    Fixture &f = TheFixture();
    std::chrono::steady_clock::duration mmio{}, lib{};
    size_t mmioBytes = 0, libBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        mmioBytes += MmioReadPass(f);
        mmio += std::chrono::steady_clock::now() - t0;
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        libBytes += LibReadPass(f);
        lib += std::chrono::steady_clock::now() - t0;
    }
    const double mmioRate = static_cast<double>(mmioBytes) / SecondsOf(mmio) / 1e6;
    const double libRate = static_cast<double>(libBytes) / SecondsOf(lib) / 1e6;
    state.counters["lib_MBps"] = libRate;
    state.counters["mmio_MBps"] = mmioRate;
    state.counters["ratio"] = libRate / mmioRate;
}

// One block's decode (WdfDecodeBlock of a 4096-byte block), the unit of
// the seek target; microseconds.
double BlockDecodeMicroseconds(const Fixture &f) {
    MMAUDIOHEADER in{}, out{};
    in.mmXWAVHeader.WAVEHeader.usChannels = 2;
    in.mmXWAVHeader.WAVEHeader.usBitsPerSample = 16;
    constexpr int kDecodes = 5000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDecodes; ++i) {
        CodecBuffer input{const_cast<BYTE *>(f.oneBlock.data()), static_cast<ULONG>(f.oneBlock.size() - 16), &in};
        CodecBuffer output{nullptr, 0, &out};
        if (WdfDecodeBlock(&output, &input) != WDF_CODEC_OK) std::abort();
        benchmark::DoNotOptimize(output.pData);
        WdfFreeBlock(output.pData);
    }
    return SecondsOf(std::chrono::steady_clock::now() - t0) * 1e6 / kDecodes;
}

// Seeks to random frames (the same ones through both: the same seed), each
// followed by a read of the frame sought when fRead. Through the MMIO
// calls a seek lands on the block's start, on a handle whose index is
// built; through the library it lands on the frame. The two run in
// separate loops, so that neither finds the other's bytes in the caches.
void BM_Seek(benchmark::State &state, bool fLibrary, bool fRead) {
    Fixture &f = TheFixture();
    HMMIO hMmio = nullptr;
    wdf_file *hLib = nullptr;
    if (fLibrary) {
        hLib = wdf_new();
        if (hLib == nullptr || wdf_open_path(hLib, f.file.c_str()) != WDF_OK) std::abort();
        wdf_info info{};
        info.struct_size = sizeof info;
        wdf_get_info(hLib, &info);  // lists the blocks, as the built index does
    } else {
        hMmio = OpenThroughMmio(f.file);
        if (hMmio == nullptr || mmioSeek(hMmio, 0, MMIO_SEEK_END) < 0) std::abort();  // builds the index
    }
    const uint64_t frames = f.pcmBytes / kFrameBytes;
    std::mt19937_64 rng(11);
    int16_t frame[2];
    for (auto _ : state) {
        const uint64_t target = rng() % frames;
        if (fLibrary) {
            if (wdf_seek(hLib, target) != static_cast<int64_t>(target)) std::abort();
            if (fRead && wdf_read_int16(hLib, frame, 1) != 1) std::abort();
        } else {
            if (mmioSeek(hMmio, static_cast<LONG>(target * kFrameBytes), MMIO_SEEK_SET) < 0) std::abort();
            if (fRead && mmioRead(hMmio, reinterpret_cast<char *>(frame), kFrameBytes) != kFrameBytes) std::abort();
        }
        benchmark::DoNotOptimize(frame);
    }
    if (hMmio != nullptr) mmioClose(hMmio, 0);
    wdf_delete(hLib);
    state.counters["decode_us"] = BlockDecodeMicroseconds(f);
}

// Opens the file (in memory when pMemory is not null) for one walk.
wdf_file *OpenForWalk(const Fixture &f, const Bytes *pMemory) {
    wdf_file *h = wdf_new();
    const int status = pMemory != nullptr ? wdf_open_memory(h, pMemory->data(), pMemory->size())
                                          : wdf_open_path(h, f.file.c_str());
    if (h == nullptr || status != WDF_OK) std::abort();
    return h;
}

uint64_t ListEveryBlock(wdf_file *h) {
    wdf_info info{};
    info.struct_size = sizeof info;
    if (wdf_get_info(h, &info) != WDF_OK || info.blocks == 0) std::abort();
    return info.blocks;
}

// The walk alone (fWords false) or every block's record after it; the
// open and close are outside the time.
void BM_Walk(benchmark::State &state, bool fMemory, bool fWords) {
    Fixture &f = TheFixture();
    Bytes memory;
    if (fMemory) {
        FILE *pf = std::fopen(f.file.c_str(), "rb");
        if (pf == nullptr) std::abort();
        memory.resize(std::filesystem::file_size(f.file));
        if (std::fread(memory.data(), 1, memory.size(), pf) != memory.size()) std::abort();
        std::fclose(pf);
    }
    uint64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        wdf_file *h = OpenForWalk(f, fMemory ? &memory : nullptr);
        if (fWords) ListEveryBlock(h);
        state.ResumeTiming();
        if (fWords) {
            wdf_block block{};
            block.struct_size = sizeof block;
            uint64_t i = 0;
            while (wdf_get_block(h, i, &block) == WDF_OK) ++i;
            benchmark::DoNotOptimize(block.frames);
            blocks += i;
        } else {
            blocks += ListEveryBlock(h);
        }
        state.PauseTiming();
        wdf_close(h, nullptr);
        wdf_delete(h);
        state.ResumeTiming();
    }
    // An inverted rate of blocks per nanosecond: nanoseconds per block.
    state.counters["ns_per_block"] =
        benchmark::Counter(static_cast<double>(blocks) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReadLibAgainstMmio)->Name("read/lib_vs_mmio")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Seek, lib_then_read, true, true)->Name("seek_read/lib")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Seek, mmio_then_read, false, true)->Name("seek_read/mmio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Seek, lib_alone, true, false)->Name("seek/lib")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Seek, mmio_alone, false, false)->Name("seek/mmio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Walk, memory, true, false)->Name("walk/memory")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, file, false, false)->Name("walk/file")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, words, true, true)->Name("words/memory")->Unit(benchmark::kMillisecond);

// The figures that matter, after the table.
void Summarise(wdfbench::Figures &figures) {
    auto &read = figures["read/lib_vs_mmio"];
    std::printf("\nread through wdf_read_int16 %.0f MB/s against mmioRead %.0f MB/s: ratio %.2f (target 0.90)\n",
                read["lib_MBps"], read["mmio_MBps"], read["ratio"]);
    for (const char *kind : {"seek_read", "seek"}) {
        auto &lib = figures[std::string(kind) + "/lib"];
        auto &mmio = figures[std::string(kind) + "/mmio"];
        const double decode = lib["decode_us"];
        std::printf("%s: wdf_seek %.2f us against mmioSeek %.2f us; one block's decode %.2f us; "
                    "%.2f block decodes more (target: at most 1)\n",
                    std::strcmp(kind, "seek") == 0 ? "seek alone" : "seek, then the first frame",
                    lib["time"], mmio["time"], decode, (lib["time"] - mmio["time"]) / decode);
    }
    std::printf("block walk: %.1f ns per block in memory, %.1f from the page cache; wdf_get_block %.1f ns per block\n",
                figures["walk/memory"]["ns_per_block"], figures["walk/file"]["ns_per_block"],
                figures["words/memory"]["ns_per_block"]);
}

}  // namespace

int main(int argc, char **argv) { return wdfbench::RunWithSummary(argc, argv, Summarise); }
