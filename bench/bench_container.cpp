// Speed of the container paths through the MMIO stand-in on host files
// ("DOS ", in the page cache), against the codec alone on the same data,
// measured in alternating passes of the same run:
//
//   read_vs_decode    a two-minute 16-bit stereo file read with mmioRead in
//                     4096-byte pieces, against WdfDecodeBlock over the same
//                     blocks held in memory (MB/s of PCM, and the ratio);
//   record_vs_encode  the same PCM recorded with mmioWrite of 4096-byte
//                     pieces (open, set header, writes, close), against
//                     WdfEncodeBlock over the same pieces; also to a child
//                     that discards what it is given, which shows what the
//                     container path costs without the storage system;
//   seek/first        the first seek of a one-hour 16-bit stereo 44.1 kHz
//                     file recorded with 4096-byte writes (about 155,000
//                     blocks): the index walk;
//   seek/later        a seek to a random position once the index is built.
//
//   bench_container --benchmark_repetitions=3
//
// prints Google Benchmark's table, then the medians that matter. Files go
// to the temporary folder (TMPDIR).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "median_summary.h"
#include "codec.h"
#include "handlers.h"
#include "ioproc_file.h"
#include "memory_block.h"
#include "mmio.h"
#include "oskernel_test.h"
#include "wdf_builders.h"

namespace {

using wdftest::Bytes;

constexpr USHORT kChannels = 2;
constexpr USHORT kBits = 16;
constexpr ULONG kRate = 44100;
constexpr size_t kPiece = 4096;
// Two minutes of 16-bit stereo for the read and record cases.
constexpr size_t kLongPcmBytes = 120 * kRate * 4;
constexpr size_t kHourPcmBytes = 3600 * size_t{kRate} * 4;

MMAUDIOHEADER StreamHeader() { return wdftest::StreamHeader(kChannels, kBits, kRate); }

Bytes EncodePiece(const Bytes &pcm, size_t at, size_t bytes) {
    const Bytes block = wdftest::EncodeBlock(wdftest::Slice(pcm, at, bytes), kChannels, kBits);
    if (block.empty()) std::abort();
    return block;
}

// A storage system that takes every write and keeps nothing: recording
// through it shows what the container path itself costs.
constexpr FOURCC kDiscardStorage = mmioFOURCC('N', 'U', 'L', ' ');

LONG DiscardStorageProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    switch (usMsg) {
        case MMIOM_GETFORMATINFO: {
            auto *format = reinterpret_cast<MMFORMATINFO *>(lParam1);
            *format = MMFORMATINFO{};
            format->ulStructLen = sizeof(MMFORMATINFO);
            format->fccIOProc = kDiscardStorage;
            format->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
            return MMIO_SUCCESS;
        }
        case MMIOM_OPEN: info->lDiskOffset = 0; return MMIO_SUCCESS;
        case MMIOM_CLOSE: return MMIO_SUCCESS;
        case MMIOM_WRITE: info->lDiskOffset += static_cast<LONG>(lParam2); return static_cast<LONG>(lParam2);
        case MMIOM_SEEK:
            if (lParam2 == MMIO_SEEK_SET) info->lDiskOffset = static_cast<LONG>(lParam1);
            return info->lDiskOffset;  // the end is where the last write stopped
        default: return MMIO_ERROR;
    }
}

// Everything the cases share, made once.
struct Fixture {
    Bytes pcm;                 // two minutes of PCM
    std::vector<Bytes> blocks; // its 4096-byte pieces encoded
    std::string dir;
    std::string longFile;      // header + those blocks
    std::string hourFile;      // one hour of 4096-byte blocks
    std::string recordFile;

    Fixture() {
        wdftest::InstallWdfIOProc();
        mmioInstallIOProc(kDiscardStorage, DiscardStorageProc, MMIO_INSTALLPROC);
        dir = (std::filesystem::temp_directory_path() / ("wdf-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        longFile = dir + "/long.wdf";
        hourFile = dir + "/hour.wdf";
        recordFile = dir + "/record.wdf";

        pcm = wdftest::MakeTonePcm(kBits, kChannels, kLongPcmBytes, 99);
        size_t dataSize = 0;
        for (size_t at = 0; at < pcm.size(); at += kPiece) {
            blocks.push_back(EncodePiece(pcm, at, kPiece));
            dataSize += blocks.back().size();
        }
        {
            std::ofstream out(longFile, std::ios::binary);
            const Bytes header = wdftest::MakeFileHeader(kChannels, kRate, kBits, static_cast<uint32_t>(dataSize));
            out.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
            for (const Bytes &b : blocks) {
                out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
            }
        }
        {
            // The hour's blocks are the two minutes' blocks over and over:
            // the walk sees the same sizes a recording makes.
            const size_t hourBlocks = (kHourPcmBytes + kPiece - 1) / kPiece;
            std::ofstream out(hourFile, std::ios::binary);
            const Bytes header = wdftest::MakeFileHeader(kChannels, kRate, kBits, 0);
            out.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
            for (size_t i = 0; i < hourBlocks; ++i) {
                const Bytes &b = blocks[i % (blocks.size() - 1)];
                out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
            }
        }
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

// One pass of WdfDecodeBlock over the blocks in memory; PCM bytes made.
size_t DecodePass(const Fixture &f) {
    MMAUDIOHEADER in = StreamHeader(), out{};
    size_t bytes = 0;
    for (const Bytes &block : f.blocks) {
        CodecBuffer input{const_cast<BYTE *>(block.data()), static_cast<ULONG>(block.size() - 16), &in};
        CodecBuffer output{nullptr, 0, &out};
        if (WdfDecodeBlock(&output, &input) != WDF_CODEC_OK) std::abort();
        benchmark::DoNotOptimize(output.pData);
        bytes += output.ulLength;
        WdfFreeBlock(output.pData);
    }
    return bytes;
}

// One playback of the long file with mmioRead in 4096-byte pieces; PCM
// bytes delivered. *plLive: the most memory objects alive after a read
// (the record, a compressed block and its PCM).
size_t ReadPass(const Fixture &f, LONG *plLive) {
    Bytes buffer(kPiece);
    const LONG lBefore = DosTestLiveMemObjects();
    HMMIO h = wdftest::OpenThroughMmio(f.longFile, MMIO_READ, 0);
    if (h == nullptr) std::abort();
    size_t bytes = 0;
    LONG lGot;
    while ((lGot = mmioRead(h, reinterpret_cast<char *>(buffer.data()), static_cast<LONG>(kPiece))) > 0) {
        bytes += static_cast<size_t>(lGot);
        *plLive = std::max(*plLive, DosTestLiveMemObjects() - lBefore);
    }
    mmioClose(h, 0);
    if (bytes != f.pcm.size()) std::abort();
    return bytes;
}

// One pass of WdfEncodeBlock over the 4096-byte pieces; PCM bytes taken.
size_t EncodePass(const Fixture &f) {
    MMAUDIOHEADER in = StreamHeader(), out{};
    size_t bytes = 0;
    for (size_t at = 0; at < f.pcm.size(); at += kPiece) {
        const size_t n = std::min(kPiece, f.pcm.size() - at);
        CodecBuffer input{const_cast<BYTE *>(f.pcm.data() + at), static_cast<ULONG>(n), &in};
        CodecBuffer output{nullptr, 0, &out};
        if (WdfEncodeBlock(&output, &input) != WDF_CODEC_OK) std::abort();
        benchmark::DoNotOptimize(output.pData);
        WdfFreeBlock(output.pData);
        bytes += n;
    }
    return bytes;
}

// One recording of the PCM with mmioWrite in 4096-byte pieces, from the
// open to the close; PCM bytes taken.
size_t RecordPass(const Fixture &f, FOURCC fccStorage) {
    MMAUDIOHEADER header = StreamHeader();
    HMMIO h = wdftest::OpenThroughMmio(f.recordFile, MMIO_CREATE | MMIO_WRITE, fccStorage);
    if (h == nullptr) std::abort();
    LONG lPut = 0;
    mmioSetHeader(h, &header, 40, &lPut, 0, 0);
    size_t bytes = 0;
    for (size_t at = 0; at < f.pcm.size(); at += kPiece) {
        const size_t n = std::min(kPiece, f.pcm.size() - at);
        if (mmioWrite(h, reinterpret_cast<const char *>(f.pcm.data() + at), static_cast<LONG>(n)) <= 0) std::abort();
        bytes += n;
    }
    mmioClose(h, 0);
    return bytes;
}

double SecondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The container pass and the codec pass alternate, so that both see the
// same machine; the ratio is taken over all passes. The time reported is
// that of the container pass.
void BM_ReadAgainstDecode(benchmark::State &state) {
    Fixture &f = TheFixture();
    std::chrono::steady_clock::duration codec{}, container{};
    size_t codecBytes = 0, containerBytes = 0;
    LONG lLive = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        codecBytes += DecodePass(f);
        codec += std::chrono::steady_clock::now() - t0;
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        containerBytes += ReadPass(f, &lLive);
        container += std::chrono::steady_clock::now() - t0;
    }
    const double codecRate = static_cast<double>(codecBytes) / SecondsOf(codec) / 1e6;
    const double containerRate = static_cast<double>(containerBytes) / SecondsOf(container) / 1e6;
    state.counters["read_MBps"] = containerRate;
    state.counters["decode_MBps"] = codecRate;
    state.counters["ratio"] = containerRate / codecRate;
    state.counters["live_objects"] = static_cast<double>(lLive);
}

void BM_RecordAgainstEncode(benchmark::State &state, FOURCC fccStorage) {
    Fixture &f = TheFixture();
    std::chrono::steady_clock::duration codec{}, container{};
    size_t codecBytes = 0, containerBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        codecBytes += EncodePass(f);
        codec += std::chrono::steady_clock::now() - t0;
        // A new file each time: truncating the last one is no part of it.
        std::filesystem::remove(f.recordFile);
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        containerBytes += RecordPass(f, fccStorage);
        container += std::chrono::steady_clock::now() - t0;
    }
    const double codecRate = static_cast<double>(codecBytes) / SecondsOf(codec) / 1e6;
    const double containerRate = static_cast<double>(containerBytes) / SecondsOf(container) / 1e6;
    state.counters["record_MBps"] = containerRate;
    state.counters["encode_MBps"] = codecRate;
    state.counters["ratio"] = containerRate / codecRate;
}

void BM_FirstSeekOneHour(benchmark::State &state) {
    Fixture &f = TheFixture();
    LONG lTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        HMMIO h = wdftest::OpenThroughMmio(f.hourFile, MMIO_READ, 0);
        state.ResumeTiming();
        lTotal = mmioSeek(h, 0, MMIO_SEEK_END);
        state.PauseTiming();
        mmioClose(h, 0);
        state.ResumeTiming();
    }
    if (lTotal <= 0) state.SkipWithError("seek failed");
    state.counters["blocks"] = static_cast<double>((kHourPcmBytes + kPiece - 1) / kPiece);
    state.counters["total_MB"] = static_cast<double>(lTotal) / 1e6;
}

void BM_LaterSeekOneHour(benchmark::State &state) {
    Fixture &f = TheFixture();
    HMMIO h = wdftest::OpenThroughMmio(f.hourFile, MMIO_READ, 0);
    const LONG lTotal = mmioSeek(h, 0, MMIO_SEEK_END);
    std::mt19937 rng(7);
    for (auto _ : state) {
        const auto lTarget = static_cast<LONG>(rng() % static_cast<uint32_t>(lTotal));
        benchmark::DoNotOptimize(mmioSeek(h, lTarget, MMIO_SEEK_SET));
    }
    mmioClose(h, 0);
}

BENCHMARK(BM_ReadAgainstDecode)->Name("read_vs_decode")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecordAgainstEncode, host_file, FOURCC_DOS)
    ->Name("record_vs_encode")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecordAgainstEncode, discarding_child, kDiscardStorage)
    ->Name("record_vs_encode/discarding_child")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSeekOneHour)->Name("seek/first")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LaterSeekOneHour)->Name("seek/later")->Unit(benchmark::kMicrosecond);

// The figures that matter, after the table.
void Summarise(wdfbench::Figures &figures) {
    const auto counter = [&](const char *run, const char *name) { return figures[run][name]; };
    std::printf("\nread %.0f MB/s against decode %.0f MB/s: ratio %.2f (memory objects while reading: %.0f)\n",
                counter("read_vs_decode", "read_MBps"), counter("read_vs_decode", "decode_MBps"),
                counter("read_vs_decode", "ratio"), counter("read_vs_decode", "live_objects"));
    std::printf("record %.0f MB/s against encode %.0f MB/s: ratio %.2f (to a discarding child: %.2f)\n",
                counter("record_vs_encode", "record_MBps"), counter("record_vs_encode", "encode_MBps"),
                counter("record_vs_encode", "ratio"), counter("record_vs_encode/discarding_child", "ratio"));
    std::printf("first seek of one hour (%.0f blocks): %.1f ms; later seek: %.3f us\n",
                counter("seek/first", "blocks"), counter("seek/first", "time"), counter("seek/later", "time"));
}

}  // namespace

int main(int argc, char **argv) { return wdfbench::RunWithSummary(argc, argv, Summarise); }
