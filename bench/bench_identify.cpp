// Cost of identification by name, and how much of it is the splitter's
// yield per byte: split alone for names of several lengths, and whole
// identifications of memory and host files, accepted and refused.
// Compare the rows of one run with each other.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handlers.h"
#include "mmio.h"
#include "path_split.h"
#include "wdf_builders.h"

namespace {

std::string NameOfLength(size_t cb) {
    std::string name = "/data/set.v2/";
    while (name.size() + 9 < cb) name += 'n';
    return name + "SOUND.WDF";
}

// A valid 44-byte header of a 16-bit stereo file with no blocks.
std::vector<uint8_t> WdfHeader() { return wdftest::MakeFileHeader(2, 22050, 16, 0); }

void BM_SplitPath(benchmark::State &state) {
    const std::string name = NameOfLength(static_cast<size_t>(state.range(0)));
    std::vector<char> drive(name.size() + 1), dir(name.size() + 1), base(name.size() + 1), ext(name.size() + 1);
    for (auto _ : state) {
        WdfSplitPath(name.c_str(), drive.data(), dir.data(), base.data(), ext.data());
        benchmark::DoNotOptimize(ext.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(name.size()));
}
BENCHMARK(BM_SplitPath)->Arg(20)->Arg(64)->Arg(260)->Arg(1000);

void BM_IdentifyMemFile(benchmark::State &state) {
    std::string name = NameOfLength(static_cast<size_t>(state.range(0)));
    const std::vector<uint8_t> header = WdfHeader();
    mmioMemFileSet(name.c_str(), header.data(), static_cast<LONG>(header.size()));
    for (auto _ : state) {
        const LONG lResult = WdfIdentifyFile(reinterpret_cast<intptr_t>(name.c_str()), 0);
        if (lResult != 0) state.SkipWithError("not identified");
        benchmark::DoNotOptimize(lResult);
    }
    mmioMemFileRemove(name.c_str());
}
BENCHMARK(BM_IdentifyMemFile)->Arg(20)->Arg(260);

void BM_IdentifyRefusedByExtension(benchmark::State &state) {
    const std::string name = "/data/set.v2/sound.mp3";
    for (auto _ : state) benchmark::DoNotOptimize(WdfIdentifyFile(reinterpret_cast<intptr_t>(name.c_str()), 0));
}
BENCHMARK(BM_IdentifyRefusedByExtension);

void BM_IdentifyHostFile(benchmark::State &state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "wdf-bench-identify.v2";
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "SOUND.WDF").string();
    const std::vector<uint8_t> header = WdfHeader();
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(header.data()),
                                                static_cast<std::streamsize>(header.size()));
    for (auto _ : state) {
        const LONG lResult = WdfIdentifyFile(reinterpret_cast<intptr_t>(name.c_str()), 0);
        if (lResult != 0) state.SkipWithError("not identified");
        benchmark::DoNotOptimize(lResult);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_IdentifyHostFile);

}  // namespace

BENCHMARK_MAIN();
