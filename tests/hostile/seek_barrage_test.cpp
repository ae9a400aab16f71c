// Seeks of every kind on long files of every kind - to the first and last
// ten block starts, into blocks, past the end, and to random positions,
// from each of the three origins - each followed by a read that must match
// a linear decode of the same file sample for sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "block_choice.h"
#include "hostile_files.h"
#include "ioproc_file.h"
#include "oskernel_test.h"

namespace wdftest {
namespace {

constexpr char kName[] = "BARRAGE.WDF";
constexpr uint32_t kSeed = 20240611;

struct Aim {
    std::string what;
    uint64_t target;  // decoded position aimed at
};

// The block start a seek to target lands on: the last start at most the
// target, or the total for a target at or past it.
uint64_t Landing(const SampleFile &file, uint64_t target) {
    std::vector<uint64_t> starts = file.starts;
    starts.push_back(file.Total());
    return starts[ChooseLinearly(starts, target)];
}

class SeekBarrage : public ::testing::TestWithParam<size_t> {
protected:
    void TearDown() override { mmioMemFileRemove(kName); }
};

TEST_P(SeekBarrage, EverySeekReadsWhatALinearDecodeHolds) {
    const FileKind &kind = kFileKinds[GetParam()];
    std::mt19937 rng(kSeed + static_cast<uint32_t>(GetParam()));
    SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(kSeed + GetParam()));
    std::vector<size_t> sizes;
    std::uniform_int_distribution<size_t> size(1, 3000);
    for (int i = 0; i < 60; ++i) sizes.push_back(size(rng));
    sizes[5] = 5;  // a block that decodes to nothing (no whole group of samples)
    const SampleFile file = MakeSampleFile(kind, sizes, 41);
    const Bytes decoded = file.Decoded();
    const uint64_t total = file.Total();
    SetMemFile(kName, file.bytes);

    std::vector<Aim> aims;
    const size_t n = file.blocks.size();
    for (size_t i = 0; i < 10; ++i) {
        aims.push_back({"start of block " + std::to_string(i), file.starts[i]});
        aims.push_back({"start of block " + std::to_string(n - 1 - i), file.starts[n - 1 - i]});
    }
    for (size_t i = 0; i < n; i += 7) {
        const uint64_t span = file.pcm[i].size();
        if (span > 1) aims.push_back({"inside block " + std::to_string(i), file.starts[i] + 1 + rng() % (span - 1)});
        if (span > 0) aims.push_back({"last byte of block " + std::to_string(i), file.starts[i] + span - 1});
    }
    for (uint64_t past : {total, total + 1, total + 4096, uint64_t{0x7FFFFFFF}}) {
        aims.push_back({"past the end by " + std::to_string(past - total), past});
    }
    std::uniform_int_distribution<uint64_t> anywhere(0, total - 1);
    for (int i = 0; i < 40; ++i) aims.push_back({"random", anywhere(rng)});
    std::shuffle(aims.begin(), aims.end(), rng);

    const LONG lLive = DosTestLiveMemObjects();
    {
        IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
        ASSERT_TRUE(wdf.IsOpen());
        std::uniform_int_distribution<size_t> readSize(1, 9000);
        // The decoded position the answers imply: where the last seek landed
        // plus what was read since. Seeks from the current position start
        // there.
        int64_t llPos = 0;
        for (const Aim &aim : aims) {
            for (LONG lOrigin : {MMIO_SEEK_SET, MMIO_SEEK_CUR, MMIO_SEEK_END}) {
                SCOPED_TRACE(aim.what + " (" + std::to_string(aim.target) + ") from origin " + std::to_string(lOrigin));
                int64_t llOffset = static_cast<int64_t>(aim.target);
                if (lOrigin == MMIO_SEEK_CUR) llOffset -= llPos;
                if (lOrigin == MMIO_SEEK_END) llOffset = static_cast<int64_t>(total) - llOffset;
                if (llOffset < INT32_MIN || llOffset > INT32_MAX) continue;
                if (lOrigin == MMIO_SEEK_END && aim.target > total) continue;  // before the start from the end
                const uint64_t landing = Landing(file, aim.target);
                ASSERT_EQ(wdf.Seek(static_cast<LONG>(llOffset), lOrigin), static_cast<LONG>(landing));
                llPos = static_cast<int64_t>(landing);
                const size_t cbAsk = readSize(rng);
                Bytes got;
                const LONG lGot = wdf.Read(cbAsk, &got);
                const Bytes expected = Slice(decoded, landing, cbAsk & ~size_t{3});
                // A block that decodes to nothing stops a read that meets it.
                uint64_t stop = UINT64_MAX;
                if (landing < total) {
                    size_t b = static_cast<size_t>(
                        std::upper_bound(file.starts.begin(), file.starts.end(), landing) - file.starts.begin() - 1);
                    while (b < n && !file.pcm[b].empty()) ++b;
                    if (b < n) stop = file.starts[b] - landing;
                }
                const Bytes limited = Slice(expected, 0, std::min<uint64_t>(expected.size(), stop));
                ASSERT_EQ(lGot, static_cast<LONG>(limited.size()));
                ASSERT_EQ(got, limited) << "PCM after the seek differs from the linear decode";
                llPos += lGot;
            }
        }
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLive);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeekBarrage, ::testing::Range<size_t>(0, 6),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             return std::string(kFileKinds[param.param].name);
                         });

}  // namespace
}  // namespace wdftest
