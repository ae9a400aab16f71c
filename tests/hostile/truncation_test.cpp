// A valid file of each kind cut short: at every byte of its header, and at
// every block boundary and one byte either side of it (inside the next
// block's header, or one byte short of a payload). Every cut must open (or
// be refused) gracefully and read to its end, delivering exactly the PCM of
// the blocks that lie whole before the cut; seeks must reach those blocks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "handlers.h"
#include "hostile_files.h"
#include "ioproc_file.h"
#include "oskernel_test.h"

namespace wdftest {
namespace {

constexpr char kName[] = "CUT.WDF";

struct Cut {
    size_t cb;  // bytes kept
    size_t cComplete = 0;   // blocks whole before the cut
    bool fHeaderOfNext = false;  // the next block's 16-byte header is whole
};

std::vector<size_t> CutPoints(const SampleFile &file) {
    std::set<size_t> points;
    for (size_t cb = 0; cb <= WDF_FILE_HEADER_SIZE; ++cb) points.insert(cb);
    std::vector<size_t> boundaries = file.offsets;
    boundaries.push_back(file.bytes.size());
    for (size_t b : boundaries) {
        for (size_t cb : {b - 1, b, b + 1, b + 15, b + 16, b + 17}) {
            if (cb >= WDF_FILE_HEADER_SIZE && cb <= file.bytes.size()) points.insert(cb);
        }
    }
    return {points.begin(), points.end()};
}

Cut Describe(const SampleFile &file, size_t cb) {
    Cut cut;
    cut.cb = cb;
    while (cut.cComplete < file.blocks.size() &&
           file.offsets[cut.cComplete] + file.blocks[cut.cComplete].size() <= cb) {
        ++cut.cComplete;
    }
    cut.fHeaderOfNext = cut.cComplete < file.blocks.size() && file.offsets[cut.cComplete] + 16 <= cb;
    return cut;
}

class TruncationSweep : public ::testing::TestWithParam<size_t> {
protected:
    void TearDown() override { mmioMemFileRemove(kName); }
};

TEST_P(TruncationSweep, EveryCutReadsItsWholeBlocks) {
    const FileKind &kind = kFileKinds[GetParam()];
    const SampleFile file = MakeSampleFile(kind, {1000, 2000, 600, 1500, 64}, 3);
    for (size_t cb : CutPoints(file)) {
        const Cut cut = Describe(file, cb);
        SCOPED_TRACE(std::string(kind.name) + " cut to " + std::to_string(cb) + " of " +
                     std::to_string(file.bytes.size()) + " bytes, " + std::to_string(cut.cComplete) +
                     " whole blocks");
        const Bytes bytes = Slice(file.bytes, 0, cb);
        SetMemFile(kName, bytes);
        const LONG lLive = DosTestLiveMemObjects();

        const LONG lIdentify = MMIOENTRY(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(kName), 0);
        EXPECT_EQ(lIdentify, cb >= WDF_FILE_HEADER_SIZE ? 0 : MMIO_ERROR);
        {
            IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
            if (cb < WDF_FILE_HEADER_SIZE) {
                EXPECT_FALSE(wdf.IsOpen()) << "a file shorter than its header opened for reading";
                Bytes got;
                EXPECT_EQ(wdf.Read(4096, &got), MMIO_ERROR);
                EXPECT_EQ(DosTestLiveMemObjects(), lLive);
                continue;
            }
            ASSERT_TRUE(wdf.IsOpen());
            Bytes expected;
            for (size_t i = 0; i < cut.cComplete; ++i) expected.insert(expected.end(), file.pcm[i].begin(), file.pcm[i].end());

            // Read to the end in pieces that do not fit the blocks.
            Bytes all, piece;
            for (int i = 0; i < 1000; ++i) {
                const LONG lGot = wdf.Read(1500, &piece);
                ASSERT_GE(lGot, 0);
                ASSERT_EQ(lGot % 4, 0);
                if (lGot == 0) break;
                all.insert(all.end(), piece.begin(), piece.end());
            }
            EXPECT_EQ(all, expected) << "not exactly the whole blocks before the cut";
            EXPECT_EQ(wdf.Read(1500, &piece), 0) << "a read after the end";

            // The index may end before a block whose payload is cut, or take
            // it in by its header; either way the total is a block boundary
            // and nothing can be read there.
            uint64_t total = 0;
            for (size_t i = 0; i < cut.cComplete; ++i) total += file.pcm[i].size();
            const uint64_t totalWithCut = total + (cut.fHeaderOfNext ? file.pcm[cut.cComplete].size() : 0);
            const LONG lEnd = wdf.Seek(0, MMIO_SEEK_END);
            EXPECT_TRUE(lEnd == static_cast<LONG>(total) || lEnd == static_cast<LONG>(totalWithCut)) << lEnd;
            EXPECT_EQ(wdf.Read(4096, &piece), 0) << "a read at the end";
            for (size_t i = 0; i < cut.cComplete; ++i) {
                ASSERT_EQ(wdf.Seek(static_cast<LONG>(file.starts[i] + 2), MMIO_SEEK_SET),
                          static_cast<LONG>(file.starts[i]));
                ASSERT_EQ(wdf.Read(file.pcm[i].size(), &piece), static_cast<LONG>(file.pcm[i].size()));
                EXPECT_EQ(piece, file.pcm[i]) << "block " << i << " after a seek";
            }
            if (cut.cComplete < file.blocks.size()) {
                // Where the cut block starts (or would), nothing is delivered.
                EXPECT_EQ(wdf.Seek(static_cast<LONG>(file.starts[cut.cComplete]), MMIO_SEEK_SET),
                          static_cast<LONG>(file.starts[cut.cComplete]));
                EXPECT_EQ(wdf.Read(4096, &piece), 0) << "the cut block delivers nothing";
            }
            EXPECT_EQ(wdf.Close(), 0);
        }
        EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind";

        // A first seek that fails has still walked the blocks: the next read
        // finds the end, and a good seek starts over.
        {
            IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
            ASSERT_TRUE(wdf.IsOpen());
            EXPECT_EQ(wdf.Seek(0, 3), MMIO_ERROR);
            Bytes got;
            EXPECT_EQ(wdf.Read(65536, &got), 0) << "a read after a failed first seek";
            EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
            Bytes all;
            while (wdf.Read(4096, &got) > 0) all.insert(all.end(), got.begin(), got.end());
            Bytes expected;
            for (size_t i = 0; i < cut.cComplete; ++i) expected.insert(expected.end(), file.pcm[i].begin(), file.pcm[i].end());
            EXPECT_EQ(all, expected);
        }

        // Opened for reading and writing and closed unchanged, the cut file
        // keeps every byte.
        {
            IOProcFile rw(kName, MMIO_READWRITE, FOURCC_MEM);
            ASSERT_TRUE(rw.IsOpen());
            Bytes piece;
            rw.Read(4096, &piece);
            rw.Seek(0, MMIO_SEEK_END);
        }
        EXPECT_EQ(GetMemFile(kName), bytes) << "an unchanged read/write file changed";
        EXPECT_EQ(DosTestLiveMemObjects(), lLive);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TruncationSweep, ::testing::Range<size_t>(0, 6),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             return std::string(kFileKinds[param.param].name);
                         });


// The cut block's payload holds what looks like a whole valid block: after
// a failed first seek, the read must not take it for the next block.
TEST(TruncatedTail, FailedFirstSeekLeavesNoPayloadToBeTakenForAHeader) {
    const SampleFile file = MakeSampleFile(kFileKinds[3], {1000}, 1);
    const std::vector<std::pair<std::string, uint32_t>> cuts = {
        {"payload beyond the end of the file", 5000},
        {"payload beyond the child's reach", 0x7FFFFFF0u},
    };
    for (const auto &[what, codeCount] : cuts) {
        SCOPED_TRACE(what);
        Bytes bytes = file.bytes;
        const Bytes cutHeader = MakeBlockHeader({"PACK", 0, 0, codeCount, codeCount / 4});
        bytes.insert(bytes.end(), cutHeader.begin(), cutHeader.end());
        bytes.insert(bytes.end(), file.blocks[0].begin(), file.blocks[0].end());
        SetMemFile(kName, bytes);
        IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
        ASSERT_TRUE(wdf.IsOpen());
        EXPECT_EQ(wdf.Seek(0, 3), MMIO_ERROR);
        Bytes got;
        EXPECT_EQ(wdf.Read(65536, &got), 0) << "the cut block's payload was read as a block";
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
        EXPECT_EQ(wdf.Read(65536, &got), static_cast<LONG>(file.pcm[0].size()));
        EXPECT_EQ(wdf.Read(65536, &got), 0) << "the cut block's payload was read as a block";
    }
    mmioMemFileRemove(kName);
}

}  // namespace
}  // namespace wdftest
