// The block index and seeking: targets from the three origins, landing on
// block starts, the closing entry, empty blocks, growth beyond the first
// tables, and what the walk does with sizes the child cannot reach.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_choice.h"
#include "fault_storage.h"
#include "handlers.h"
#include "instance.h"
#include "ioproc_file.h"
#include "test_scopes.h"
#include "wdf_builders.h"
#include "wdf_paths.h"

namespace wdftest {
namespace {

constexpr ULONG kBig = 1 << 20;

// Offsets of the block headers of a file made of these blocks, then the end.
std::vector<LONG> HeaderOffsets(const std::vector<Bytes> &blocks) {
    std::vector<LONG> offsets{44};
    for (const Bytes &block : blocks) offsets.push_back(offsets.back() + static_cast<LONG>(block.size()));
    return offsets;
}

// Entries each block-index table holds. The tables' sizes are what these
// tests are about: first tables of WDF_INDEX_INITIAL_ENTRIES that grow by
// doubling; nothing but the record says how large they are.
ULONG IndexCapacity(IOProcFile &wdf) { return WdfInstanceOf(wdf.Info())->blockIndex.ulIndexCapacity; }

class SeekPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallFaultStorage();
        // Three blocks of 1024 code bytes: 4096 decoded bytes each.
        stream_ = MakeEncodedStream(2, 16, {4096, 4096, 4096}, 77);
    }
    EncodedStream stream_;
};

TEST_F(SeekPathTest, TargetsFromEachOriginLandOnBlockStarts) {
    const auto &d = stream_.decoded;
    struct Row {
        const char *name;
        bool fAfterSeekAndRead;  // first a seek to 4096 and a read of 1000
        LONG lOffset;
        LONG lOrigin;
        LONG lExpected;
        Bytes nextRead;  // what a read of 4096 bytes then delivers
    };
    // Every seek that gets past the file checks drops the read state: the
    // next read starts with the block the child stands at. A failed seek
    // leaves the child where it was, which after a first seek is the end
    // of the blocks that the walk reached.
    const Row rows[] = {
        {"start", false, 0, MMIO_SEEK_SET, 0, d[0]},
        {"inside block 0", false, 4095, MMIO_SEEK_SET, 0, d[0]},
        {"start of block 1", false, 4096, MMIO_SEEK_SET, 4096, d[1]},
        {"inside block 1", false, 5000, MMIO_SEEK_SET, 4096, d[1]},
        {"last byte", false, 12287, MMIO_SEEK_SET, 8192, d[2]},
        {"from the end", false, 5000, MMIO_SEEK_END, 4096, d[1]},
        {"negative", false, -1, MMIO_SEEK_SET, -1, {}},
        {"unknown origin", false, 0, 3, -1, {}},
        {"forward from the current position", true, 100, MMIO_SEEK_CUR, 4096, d[1]},
        {"back before the start", true, -5200, MMIO_SEEK_CUR, -1, d[2]},
        {"back to the previous block", true, -1200, MMIO_SEEK_CUR, 0, d[0]},
        {"2^31 and more read as negative", false, INT32_MIN, MMIO_SEEK_SET, -1, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedMemFile file("f", stream_.File());
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        ULONG ulPosBefore = 0;
        if (row.fAfterSeekAndRead) {
            ASSERT_EQ(wdf.Seek(4096, MMIO_SEEK_SET), 4096);
            Bytes got;
            ASSERT_EQ(wdf.Read(1000, &got), 1000);
            ulPosBefore = 5096;
        }
        EXPECT_EQ(wdf.Seek(row.lOffset, row.lOrigin), row.lExpected);
        Bytes got;
        EXPECT_EQ(wdf.Read(4096, &got), static_cast<LONG>(row.nextRead.size()));
        EXPECT_EQ(got, row.nextRead);
        // The position is the seek's answer, or where it was before a seek
        // that failed, and counts what was read since.
        const ULONG ulPos = row.lExpected >= 0 ? static_cast<ULONG>(row.lExpected) : ulPosBefore;
        EXPECT_TRUE(wdf.PositionIs(ulPos + static_cast<ULONG>(got.size())));
    }
}

TEST_F(SeekPathTest, NextReadStartsWithTheChosenBlock) {
    ScopedMemFile file("f", stream_.File());
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    const std::vector<LONG> offsets = HeaderOffsets(stream_.blocks);
    ASSERT_EQ(wdf.Seek(4096, MMIO_SEEK_SET), 4096);
    EXPECT_EQ(wdf.ChildPosition(), 44 + 16 + static_cast<LONG>(stream_.blocks[0].size() - 16));
    Bytes got;
    ASSERT_EQ(wdf.Read(4096, &got), 4096);
    EXPECT_EQ(got, stream_.decoded[1]);

    // After reading to the end, a seek to 0 starts over.
    EXPECT_EQ(wdf.Read(kBig, &got), 4096);
    EXPECT_EQ(wdf.Read(kBig, &got), 0);
    ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
    EXPECT_EQ(wdf.ChildPosition(), offsets[0]);
    ASSERT_EQ(wdf.Read(4096, &got), 4096);
    EXPECT_EQ(got, stream_.decoded[0]);
}

TEST_F(SeekPathTest, TargetAtOrBeyondTheTotalLandsAfterTheLastBlock) {
    const LONG lEnd = HeaderOffsets(stream_.blocks).back();
    struct Row {
        const char *name;
        LONG lOffset;
        LONG lOrigin;
    } rows[] = {
        {"the total", 12288, MMIO_SEEK_SET}, {"one past", 12289, MMIO_SEEK_SET},
        {"far beyond", INT32_MAX, MMIO_SEEK_SET}, {"end", 0, MMIO_SEEK_END},
        {"after the end", -500, MMIO_SEEK_END},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedMemFile file("f", stream_.File());
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        EXPECT_EQ(wdf.Seek(row.lOffset, row.lOrigin), 12288);
        EXPECT_EQ(wdf.ChildPosition(), lEnd);
        Bytes got;
        EXPECT_EQ(wdf.Read(4096, &got), 0);
        EXPECT_TRUE(wdf.PositionIs(12288));
    }
}

TEST_F(SeekPathTest, FileWithoutBlocksSeeksToItsStart) {
    ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, {}));
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    struct Row {
        LONG lOffset, lOrigin, lExpected;
    } rows[] = {{0, 0, 0}, {100, 0, 0}, {5, 1, 0}, {0, 2, 0}, {-10, 2, 0}, {10, 2, -1}, {0, 7, -1}};
    for (const Row &row : rows) {
        SCOPED_TRACE("offset " + std::to_string(row.lOffset) + " origin " + std::to_string(row.lOrigin));
        EXPECT_EQ(wdf.Seek(row.lOffset, row.lOrigin), row.lExpected);
        if (row.lExpected == 0) {
            EXPECT_EQ(wdf.ChildPosition(), 44);
        }
    }
    Bytes got;
    EXPECT_EQ(wdf.Read(4096, &got), 0);
}

TEST_F(SeekPathTest, Pac2BlocksCountTheirDoubledLength) {
    const std::vector<Bytes> blocks = {MakeFillerBlock("PAC2", 512, 128, 0x31), MakeFillerBlock("PAC2", 512, 128, 0x57),
                                       MakeFillerBlock("PAC2", 512, 128, 0x9C)};
    ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, blocks));
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    EXPECT_EQ(wdf.Seek(8191, MMIO_SEEK_SET), 4096);
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), 12288);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(wdf.Seek(static_cast<LONG>(4096 * i), MMIO_SEEK_SET), static_cast<LONG>(4096 * i));
        Bytes expected;
        for (size_t j = i; j < blocks.size(); ++j) {
            const Bytes decoded = DecodeBlock(blocks[j], 2, 16).value();
            ASSERT_EQ(decoded.size(), 4096u) << "what the index counts for block " << j;
            expected.insert(expected.end(), decoded.begin(), decoded.end());
        }
        EXPECT_EQ(wdf.ReadAll(4096), expected) << "from block " << i;
    }
}

TEST_F(SeekPathTest, EmptyBlocksAreIndexedAndTheLastOfEqualStartsIsChosen) {
    const Bytes zeroLength = MakeBlockHeader({"PACK", 0, 0, 0, 0});
    const Bytes decodesToNothing = MakeBlock({"PACK", 0, 0, 0, 4}, Bytes(4, 0x55));
    const std::vector<Bytes> blocks = {stream_.blocks[0], zeroLength, decodesToNothing, stream_.blocks[1]};
    const std::vector<LONG> offsets = HeaderOffsets(blocks);
    ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, blocks));
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_END), 8192);
    EXPECT_EQ(wdf.ChildPosition(), offsets[4]) << "all four blocks are indexed";
    ASSERT_EQ(wdf.Seek(4096, MMIO_SEEK_SET), 4096);
    EXPECT_EQ(wdf.ChildPosition(), offsets[3]) << "three blocks start at 4096; the last is chosen";
    Bytes got;
    ASSERT_EQ(wdf.Read(kBig, &got), 4096);
    EXPECT_EQ(got, stream_.decoded[1]);
    ASSERT_EQ(wdf.Seek(4095, MMIO_SEEK_SET), 0);
    EXPECT_EQ(wdf.ChildPosition(), offsets[0]);
}

// The binary search over the positions table gives the block of the
// linear scan, on files with runs of empty blocks, "PAC2" blocks and blocks
// of every size, for targets at, just before and between block starts.
TEST_F(SeekPathTest, ChosenBlockMatchesTheLinearDefinition) {
    const uint32_t seed = 20260101;
    std::printf("seed %u\n", seed);
    std::mt19937 engine(seed);
    const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::vector<Bytes> blocks;
        std::vector<ULONG> starts{0};
        const int count = 1 + static_cast<int>(rng() % 300);
        while (static_cast<int>(blocks.size()) < count) {
            const uint32_t kind = rng() % 10;
            uint32_t codes = 0;
            std::string marker = "PACK";
            if (kind < 3) {
                // A run of empty blocks.
                const uint32_t run = 1 + rng() % 4;
                for (uint32_t r = 0; r < run; ++r) {
                    blocks.push_back(rng() % 2 ? MakeBlockHeader({"PACK", 0, 0, 0, 0})
                                               : MakeBlock({"PACK", 0, 0, 0, 4}, Bytes(4, 1)));
                    starts.push_back(starts.back());
                }
                continue;
            }
            codes = 4 * (1 + rng() % 300);
            if (kind == 3) marker = "PAC2";
            blocks.push_back(MakeFillerBlock(marker, codes, codes / 4));
            starts.push_back(starts.back() + (marker == "PAC2" ? 8 : 4) * codes);
        }
        const std::vector<LONG> offsets = HeaderOffsets(blocks);
        ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, blocks));
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());

        std::vector<ULONG> targets;
        for (ULONG s : starts) {
            targets.push_back(s);
            if (s > 0) targets.push_back(s - 1);
            targets.push_back(s + 1);
        }
        for (int t = 0; t < 200; ++t) targets.push_back(static_cast<ULONG>(rng() % (starts.back() + 100)));
        for (ULONG target : targets) {
            const size_t chosen = ChooseLinearly(starts, target);
            ASSERT_EQ(wdf.Seek(static_cast<LONG>(target), MMIO_SEEK_SET), static_cast<LONG>(starts[chosen]))
                << "target " << target;
            ASSERT_EQ(wdf.ChildPosition(), offsets[chosen]) << "target " << target;
        }
    }
}

// 8-bit mono blocks of 4 code bytes: 20 bytes in the file, 8 decoded.
std::vector<Bytes> SmallBlocks(size_t count) {
    std::vector<Bytes> blocks;
    for (size_t i = 0; i < count; ++i) {
        blocks.push_back(MakeBlock({"PACK", static_cast<uint16_t>(i & 0xFF), 0, 4, 0},
                                   {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x12, 0x34}));
    }
    return blocks;
}

TEST_F(SeekPathTest, FirstTablesHoldTenThousandBlocks) {
    ScopedMemFile file("f", MakeWdfFile(1, 8000, 8, SmallBlocks(10000)));
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), 80000);
    EXPECT_EQ(wdf.ChildPosition(), 44 + 10000 * 20) << "the closing entry is the end";
    EXPECT_EQ(wdf.Seek(79999, MMIO_SEEK_SET), 79992);
    EXPECT_EQ(wdf.ChildPosition(), 44 + 9999 * 20) << "the last block is entered";
    EXPECT_EQ(IndexCapacity(wdf), WDF_INDEX_INITIAL_ENTRIES);
}

TEST_F(SeekPathTest, EveryBlockOfALongFileCanBeReached) {
    const size_t count = 25000;
    const std::vector<Bytes> blocks = SmallBlocks(count);
    const std::vector<LONG> offsets = HeaderOffsets(blocks);
    ScopedMemFile file("f", MakeWdfFile(1, 8000, 8, blocks));
    LiveMemoryCheck memory;
    {
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), static_cast<LONG>(8 * count));
        EXPECT_EQ(wdf.ChildPosition(), offsets[count]) << "the closing entry is the end";
        EXPECT_EQ(IndexCapacity(wdf), 4 * WDF_INDEX_INITIAL_ENTRIES) << "grown twice by doubling";
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(wdf.Seek(static_cast<LONG>(8 * i + 7), MMIO_SEEK_SET), static_cast<LONG>(8 * i)) << i;
            ASSERT_EQ(wdf.ChildPosition(), offsets[i]) << i;
        }
        ASSERT_EQ(wdf.Seek(static_cast<LONG>(8 * (count - 1)), MMIO_SEEK_SET), static_cast<LONG>(8 * (count - 1)));
        Bytes got;
        EXPECT_EQ(wdf.Read(kBig, &got), 8);
        EXPECT_EQ(got, DecodeBlock(blocks.back(), 1, 8).value());
    }
    memory.Expect("after close");
}

// Tables that cannot be had, first or grown: the seek fails, the index
// stays unbuilt (no tables), nothing leaks, and a later seek builds it.
TEST_F(SeekPathTest, IndexWithoutMemoryStaysUnbuiltUntilALaterSeek) {
    const std::vector<Bytes> blocks = SmallBlocks(25000);
    ScopedMemFile file("f", MakeWdfFile(1, 8000, 8, blocks));
    ULONG ulCalls = 0;
    {
        IOProcFile wdf(file.Name(), MMIO_READ);
        const ULONG ulBefore = DosTestMemCallCount();
        ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_END), 200000);
        ulCalls = DosTestMemCallCount() - ulBefore;
    }
    ASSERT_GE(ulCalls, 12u) << "two tables, grown twice";
    for (ULONG k = 1; k <= ulCalls; ++k) {
        SCOPED_TRACE("failing memory call " + std::to_string(k));
        LiveMemoryCheck memory;
        {
            IOProcFile wdf(file.Name(), MMIO_READ);
            ASSERT_TRUE(wdf.IsOpen());
            Bytes got;
            ASSERT_EQ(wdf.Read(16, &got), 16);  // the child now stands at block 2
            DosTestFailMemCall(k, 0);
            const LONG lSeek = wdf.Seek(100, MMIO_SEEK_SET);
            DosTestFailMemCall(0, 0);
            EXPECT_EQ(lSeek, MMIO_ERROR);
            EXPECT_EQ(wdf.ChildPosition(), 44 + 2 * 20) << "the child is back where the walk found it";
            // No index was kept: the next seek walks again and allocates its
            // tables. It goes from the position of 16 the reads left.
            const ULONG ulCallsBefore = DosTestMemCallCount();
            EXPECT_EQ(wdf.Seek(100 - 16, MMIO_SEEK_CUR), 96);
            EXPECT_GE(DosTestMemCallCount(), ulCallsBefore + 2) << "the later seek did not build the index";
            EXPECT_EQ(wdf.Seek(100, MMIO_SEEK_SET), 96);
        }
        memory.Expect("after close");
    }
}

// A block whose payload runs past the end of the file is dropped by the
// read path; the walk ends at its header, so that the total is what reading
// delivers. Announced lengths up to 2^32 - 1 cannot take it anywhere else.
TEST_F(SeekPathTest, WalkEndsAtABlockThatRunsPastTheEndOfTheFile) {
    const Bytes &b0 = stream_.blocks[0];
    const LONG lAfterB0 = 44 + static_cast<LONG>(b0.size());
    const Bytes &b1 = stream_.blocks[1];
    struct Row {
        const char *name;
        Bytes second;
    } rows[] = {
        {"payload of 2^31", MakeBlockHeader({"PACK", 0, 0, 0x80000000u, 0})},
        {"payload of 2^32 - 1", MakeBlockHeader({"PACK", 0, 0, 0xFFFFFFFFu, 0})},
        {"end just beyond 2^31 - 1", MakeBlockHeader({"PACK", 0, 0, 0x7FFFFFFFu - 1356 + 1, 0})},
        {"payload a little longer than the file", Slice(b1, 0, b1.size() - 1)},
        {"a file header where a block should be", MakeFileHeader(2, 44100, 16, 0)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, {b0, row.second}));
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), 4096);
        EXPECT_EQ(wdf.ChildPosition(), lAfterB0) << "the closing entry is that header";
        EXPECT_EQ(wdf.Seek(5000, MMIO_SEEK_SET), 4096);
        EXPECT_EQ(wdf.ChildPosition(), lAfterB0);
        Bytes got;
        EXPECT_EQ(wdf.Read(kBig, &got), 0) << "that block is not there to be read";
        EXPECT_EQ(wdf.Seek(100, MMIO_SEEK_SET), 0);
        EXPECT_EQ(wdf.Read(kBig, &got), 4096);
        EXPECT_EQ(got, stream_.decoded[0]);
    }
}

// A "PAC2" header whose payload length wraps to 4 while it claims 2^28
// code bytes advances the decoded position by 2^31: blocks from there on
// cannot be returned by a seek and are not entered, but count towards the
// total.
TEST_F(SeekPathTest, BlocksStartingBeyondTheSignedRangeAreNotEntered) {
    const Bytes wide = MakeBlock({"PAC2", 0, 0, 0x10000000u, 0xF0000004u}, Bytes(4, 0x22));
    const Bytes &b0 = stream_.blocks[0];
    {
        ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, {wide, b0}));
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        EXPECT_EQ(wdf.Seek(INT32_MAX, MMIO_SEEK_SET), 0);
        EXPECT_EQ(wdf.ChildPosition(), 44);
        // Together these two say that the total is 2^31 + 4096.
        EXPECT_EQ(wdf.Seek(4097, MMIO_SEEK_END), 0) << "2^31 - 1 lies in the wide block";
        EXPECT_EQ(wdf.Seek(4096, MMIO_SEEK_END), MMIO_ERROR) << "2^31 reads as negative";
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), MMIO_ERROR);
    }
    {
        // Totals of 2^32 and more are kept at 2^32 - 1.
        ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, {wide, wide, wide, b0}));
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
        // From the end a target is the total less the offset, modulo 2^32:
        // 2^32 - 1 less 2^31 - 1 is 2^31, which reads as negative, and less
        // 2^31 it is 2^31 - 1, in the first block.
        EXPECT_EQ(wdf.Seek(INT32_MAX, MMIO_SEEK_END), MMIO_ERROR) << "the total is kept at 2^32 - 1";
        EXPECT_EQ(wdf.Seek(INT32_MIN, MMIO_SEEK_END), 0) << "the total is kept at 2^32 - 1";
        EXPECT_EQ(wdf.ChildPosition(), 44);
    }
}

TEST_F(SeekPathTest, MissingFileStateChangesNothing) {
    EXPECT_EQ(WdfSeekFile(nullptr, 0, MMIO_SEEK_SET), MMIO_ERROR);
    MMIOINFO noRecord{};
    EXPECT_EQ(WdfSeekFile(&noRecord, 0, MMIO_SEEK_SET), MMIO_ERROR);

    IOProcFile noChild("container-no-such-memory-file", MMIO_WRITE);
    ASSERT_TRUE(noChild.IsOpen());
    ASSERT_FALSE(noChild.HasChild());
    EXPECT_EQ(noChild.Seek(0, MMIO_SEEK_SET), MMIO_ERROR);
    EXPECT_EQ(noChild.Seek(0, MMIO_SEEK_END), MMIO_ERROR) << "a second seek";
}

}  // namespace
}  // namespace wdftest
