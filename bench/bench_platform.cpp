// Costs of the platform stand-in that the container paths pay per block,
// each against what it replaces, measured in the same run:
//
//   memory/threads:N  a memory object as the read path takes it (reserve,
//                     commit, release, a block's 4096 bytes of PCM and the
//                     slack), on 1 and on 8 threads at once, against
//                     malloc and free of the same size (ns per object);
//   dos_write         8 MiB recorded with mmioWrite of 4096-byte pieces on
//                     "DOS " (open to close, a new host file each time),
//                     against one pwrite per piece, as a storage system
//                     without a write buffer makes them (MB/s).
//
//   bench_platform --benchmark_repetitions=3
//
// prints Google Benchmark's table, then the medians and their ratios. Files
// go to the temporary folder (TMPDIR).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "median_summary.h"
#include "mmio.h"
#include "oskernel.h"

namespace {

constexpr ULONG kObjectBytes = 4096 + 1000;  // a block's PCM and the slack of memory_block.h
constexpr size_t kPiece = 4096;
constexpr size_t kRecordBytes = size_t{8} << 20;

double SecondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void TakeAndReleaseObject() {
    PVOID p = nullptr;
    if (DosAllocMem(&p, kObjectBytes, PAG_READ | PAG_WRITE) != NO_ERROR) std::abort();
    if (DosSetMem(p, kObjectBytes, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR) std::abort();
    static_cast<char *>(p)[0] = 1;
    benchmark::DoNotOptimize(p);
    DosFreeMem(p);
}

void TakeAndReleaseHeapBlock() {
    void *p = std::malloc(kObjectBytes);
    if (p == nullptr) std::abort();
    static_cast<char *>(p)[0] = 1;
    benchmark::DoNotOptimize(p);
    std::free(p);
}

// The kernel's objects and the heap alternate in batches, so that both see
// the same machine; the time reported is the kernel's.
void BM_MemoryObjects(benchmark::State &state) {
    constexpr int kBatch = 1000;
    std::chrono::steady_clock::duration kernel{}, heap{};
    int64_t objects = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) TakeAndReleaseHeapBlock();
        heap += std::chrono::steady_clock::now() - t0;
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) TakeAndReleaseObject();
        kernel += std::chrono::steady_clock::now() - t0;
        objects += kBatch;
    }
    state.counters["object_ns"] = benchmark::Counter(SecondsOf(kernel) * 1e9 / static_cast<double>(objects),
                                                     benchmark::Counter::kAvgThreads);
    state.counters["heap_ns"] = benchmark::Counter(SecondsOf(heap) * 1e9 / static_cast<double>(objects),
                                                   benchmark::Counter::kAvgThreads);
}

std::string RecordPath() {
    return (std::filesystem::temp_directory_path() / ("bench_platform-" + std::to_string(getpid()) + ".bin")).string();
}

// One recording through "DOS "; bytes taken.
size_t RecordThroughDos(const std::string &path, const std::vector<char> &piece) {
    MMIOINFO info{};
    info.fccIOProc = FOURCC_DOS;
    HMMIO h = mmioOpen(const_cast<char *>(path.c_str()), &info, MMIO_CREATE | MMIO_WRITE);
    if (h == nullptr) std::abort();
    for (size_t done = 0; done < kRecordBytes; done += kPiece) {
        if (mmioWrite(h, piece.data(), static_cast<LONG>(kPiece)) != static_cast<LONG>(kPiece)) std::abort();
    }
    if (mmioClose(h, 0) != 0) std::abort();
    return kRecordBytes;
}

// The same bytes with one pwrite per piece.
size_t RecordPieceByPiece(const std::string &path, const std::vector<char> &piece) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < kRecordBytes; done += kPiece) {
        if (::pwrite(fd, piece.data(), kPiece, static_cast<off_t>(done)) != static_cast<ssize_t>(kPiece)) std::abort();
    }
    if (::close(fd) != 0) std::abort();
    return kRecordBytes;
}

void BM_DosWrite(benchmark::State &state) {
    const std::string path = RecordPath();
    const std::vector<char> piece(kPiece, 0x5A);
    std::chrono::steady_clock::duration dos{}, direct{};
    size_t dosBytes = 0, directBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        auto t0 = std::chrono::steady_clock::now();
        directBytes += RecordPieceByPiece(path, piece);
        direct += std::chrono::steady_clock::now() - t0;
        std::filesystem::remove(path);  // a new file each time: truncating the last one is no part of it
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        dosBytes += RecordThroughDos(path, piece);
        dos += std::chrono::steady_clock::now() - t0;
    }
    std::filesystem::remove(path);
    state.counters["dos_MBps"] = static_cast<double>(dosBytes) / SecondsOf(dos) / 1e6;
    state.counters["pwrite_MBps"] = static_cast<double>(directBytes) / SecondsOf(direct) / 1e6;
}

BENCHMARK(BM_MemoryObjects)->Name("memory")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DosWrite)->Name("dos_write")->Unit(benchmark::kMillisecond);

// The figures that matter, after the table.
void Summarise(wdfbench::Figures &figures) {
    for (const char *threads : {"threads:1", "threads:8"}) {
        auto &f = figures[std::string("memory") + "/" + threads];
        std::printf("memory object on %s: %.1f ns against malloc/free %.1f ns: ratio %.2f\n", threads,
                    f["object_ns"], f["heap_ns"], f["object_ns"] / f["heap_ns"]);
    }
    auto &w = figures["dos_write"];
    std::printf("\"DOS \" writes of 4096 bytes: %.0f MB/s against one pwrite each %.0f MB/s: ratio %.2f\n",
                w["dos_MBps"], w["pwrite_MBps"], w["dos_MBps"] / w["pwrite_MBps"]);
}

}  // namespace

int main(int argc, char **argv) { return wdfbench::RunWithSummary(argc, argv, Summarise); }
