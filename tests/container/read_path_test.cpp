// The read path: whole 4-byte units, the undelivered rest of a block kept
// for the next read, the decoded position, and how each kind of bad or
// missing block ends a read.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fault_storage.h"
#include "handlers.h"
#include "ioproc_file.h"
#include "test_scopes.h"
#include "wdf_builders.h"
#include "wdf_paths.h"

namespace wdftest {
namespace {

// Checks what a read delivers, where it leaves the child file and how far it moves the decoded
// position. Most tests put a four-block stream, or a variation of it, in a memory file, open it
// through IOProcFile and compare reads with the decoder's own output. Where the number of storage
// calls matters, the file is opened on kFaultStorage and the counts are cleared after the open, so
// that only the reads count. kBig, 1048576, exceeds the 16384 decoded bytes of that stream, so a
// read of that size ends at a bad block or at the end of the file, never because it is full.
constexpr ULONG kBig = 1 << 20;

class ReadPathTest : public ::testing::Test {
protected:
    // The fault storage has to be installed before a test names kFaultStorage in an open.
    void SetUp() override {
        InstallFaultStorage();
        // Four blocks of 1024 code bytes: 4096 decoded bytes each.
        stream_ = MakeEncodedStream(2, 16, {4096, 4096, 4096, 4096}, 1234);
    }
    EncodedStream stream_;
};

TEST_F(ReadPathTest, CountsBelowOneWordReadNothing) {
    ScopedMemFile file("f", stream_.File());
    IOProcFile wdf(file.Name(), MMIO_READ, kFaultStorage);
    ASSERT_TRUE(wdf.IsOpen());
    // Forgets the calls made by the open, which would otherwise be counted against the reads.
    ClearFaultPlan();
    for (ULONG n = 0; n < 4; ++n) {
        Bytes got;
        EXPECT_EQ(wdf.Read(n, &got), 0) << "count " << n;
    }
    EXPECT_EQ(FaultCallCount(), 0u) << "no child call for a read of less than 4 bytes";
    EXPECT_TRUE(wdf.PositionIs(0)) << "a read of less than 4 bytes moved the position";
}

TEST_F(ReadPathTest, CountsAreRoundedDownToWholeWords) {
    const Bytes all = stream_.AllDecoded();
    struct Row {
        ULONG count;
        LONG expected;
    } rows[] = {{4, 4}, {5, 4}, {7, 4}, {4096, 4096}, {4099, 4096}, {4100, 4100}, {6001, 6000}};
    // A fresh file for each row makes every read start at position 0. Count 4099 rounds down to
    // exactly one block, 4100 takes 4 bytes of the second, and 6001 gives 6000.
    for (const Row &row : rows) {
        ScopedMemFile file("f", stream_.File());
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        Bytes got;
        EXPECT_EQ(wdf.Read(row.count, &got), row.expected) << "count " << row.count;
        EXPECT_EQ(got, Slice(all, 0, static_cast<size_t>(row.expected))) << "count " << row.count;
        EXPECT_TRUE(wdf.PositionIs(static_cast<ULONG>(row.expected))) << "count " << row.count;
    }
}

TEST_F(ReadPathTest, SecondReadInsideABlockLeavesTheFileAlone) {
    const Bytes all = stream_.AllDecoded();
    ScopedMemFile file("f", stream_.File());
    IOProcFile wdf(file.Name(), MMIO_READ, kFaultStorage);
    ASSERT_TRUE(wdf.IsOpen());
    ClearFaultPlan();
    Bytes got;
    ASSERT_EQ(wdf.Read(1000, &got), 1000);
    EXPECT_EQ(got, Slice(all, 0, 1000));
    // The whole block is fetched and decoded for the first 1000 bytes, so the child already stands
    // at 44 + 1296 = 1340.
    EXPECT_EQ(FaultCallCount(MMIOM_READ), 2u) << "one header read and one payload read";
    EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(44 + stream_.blocks[0].size()));
    ClearFaultPlan();
    ASSERT_EQ(wdf.Read(1000, &got), 1000);
    EXPECT_EQ(got, Slice(all, 1000, 1000));
    ASSERT_EQ(wdf.Read(1000, &got), 1000);
    EXPECT_EQ(got, Slice(all, 2000, 1000)) << "the third read goes on where the second stopped";
    // 2000 of the 3096 bytes still held are used here, so no storage call is needed.
    EXPECT_EQ(FaultCallCount(), 0u) << "the second and third reads come from the held block";
}

TEST_F(ReadPathTest, ReadAcrossBlocksKeepsTheRestOfTheLastOne) {
    const Bytes all = stream_.AllDecoded();
    ScopedMemFile file("f", stream_.File());
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    Bytes got;
    ASSERT_EQ(wdf.Read(10000, &got), 10000);
    EXPECT_EQ(got, Slice(all, 0, 10000));
    EXPECT_EQ(wdf.ChildPosition(),
              static_cast<LONG>(44 + stream_.blocks[0].size() + stream_.blocks[1].size() + stream_.blocks[2].size()))
        << "the third block is held: 10000 = 4096 + 4096 + 1808";
    // The next read takes the 2288 bytes kept, then the fourth block.
    ASSERT_EQ(wdf.Read(4096, &got), 4096);
    EXPECT_EQ(got, Slice(all, 10000, 4096));
    // The position counts delivered bytes, 10000 + 4096, although the child is further on with the
    // fourth block partly held.
    EXPECT_TRUE(wdf.PositionIs(14096));
}

TEST_F(ReadPathTest, EndOfFileGivesTheRestThenZeroes) {
    const Bytes all = stream_.AllDecoded();
    ScopedMemFile file("f", stream_.File());
    IOProcFile wdf(file.Name(), MMIO_READ, kFaultStorage);
    ASSERT_TRUE(wdf.IsOpen());
    Bytes got;
    ASSERT_EQ(wdf.Read(12000, &got), 12000);
    // 16384 - 12000 = 4384: a read that reaches the end returns the short count, and only the next
    // one returns 0.
    ASSERT_EQ(wdf.Read(12000, &got), 4384) << "the rest of the data";
    EXPECT_EQ(got, Slice(all, 12000, 4384));
    for (int i = 0; i < 3; ++i) {
        ClearFaultPlan();
        EXPECT_EQ(wdf.Read(4096, &got), 0) << "read " << i << " after the end";
        // The end is not remembered; the storage is asked again on each read.
        EXPECT_EQ(FaultCallCount(MMIOM_READ), 1u) << "each read after the end tries one header read";
    }
    EXPECT_TRUE(wdf.PositionIs(static_cast<ULONG>(all.size())));
}

// How bad, empty and missing blocks end reads. Each row is a file and the
// reads made on it, each with the bytes it must deliver and, where it
// matters, where the child must stand afterwards.
TEST_F(ReadPathTest, BadAndEmptyBlocksEndTheReadThatMeetsThem) {
    const auto &b = stream_.blocks;
    const auto &d = stream_.decoded;
    // Only the marker changes. The lengths in the header stay valid, which is how the reader can
    // step over the whole block.
    Bytes junk = b[1];
    junk[0] = 'J', junk[1] = 'U', junk[2] = 'N', junk[3] = 'K';
    const Bytes zeroLength = MakeBlockHeader({"PACK", 0, 0, 0, 0});
    // No codes but 4 extra bytes: the payload is not empty and must be read past, yet it yields no
    // output.
    const Bytes decodesToNothing = MakeBlock({"PACK", 0, 0, 0, 4}, Bytes(4, 0x55));
    // 1024 codes need 1024 + 256 payload bytes; this one has 1124.
    const Bytes shortForItsCodes = MakeFillerBlock("PACK", 1024, 100);
    // Cuts the block to 700 of its 1296 bytes, which leaves the header and 684 of the 1280 payload
    // bytes.
    const Bytes truncated = Slice(b[2], 0, 700);
    const Bytes halfHeader = Slice(b[2], 0, 10);
    // Child offset behind the given blocks, counted from the end of the 44-byte file header.
    const auto at = [&](std::initializer_list<Bytes> before) {
        size_t offset = 44;
        for (const Bytes &x : before) offset += x.size();
        return static_cast<LONG>(offset);
    };

    struct Read {
        ULONG count;
        Bytes expected;
        // Without a value, the child's place is not checked after that read.
        std::optional<LONG> childAfter;
    };
    struct Row {
        const char *name;
        std::vector<Bytes> blocks;
        std::vector<Read> reads;
    };
    // The rule behind the rows: a read that meets a bad or empty block returns what it has so far
    // and leaves the child behind that block, so the next read goes on with the following one. In
    // the second row the first read is filled exactly by the first block and does not touch the
    // bad one; the second read meets it at once and returns 0, though good data follows. A result
    // of 0 therefore does not prove the end of the file.
    const std::vector<Row> rows = {
        {"unknown marker between good blocks",
         {b[0], junk, b[2]},
         {{kBig, d[0], at({b[0], junk})}, {kBig, d[2], std::nullopt}, {kBig, {}, std::nullopt}}},
        {"unknown marker met at the start of a read",
         {b[0], junk, b[2]},
         {{4096, d[0], at({b[0]})}, {4096, {}, at({b[0], junk})}, {4096, d[2], std::nullopt}}},
        {"zero-length header",
         {b[0], zeroLength, b[2]},
         {{kBig, d[0], at({b[0], zeroLength})}, {kBig, d[2], std::nullopt}, {kBig, {}, std::nullopt}}},
        {"block that decodes to nothing",
         {b[0], decodesToNothing, b[2]},
         {{kBig, d[0], at({b[0], decodesToNothing})}, {kBig, d[2], std::nullopt}}},
        {"payload too short for its codes",
         {b[0], shortForItsCodes, b[2]},
         {{kBig, d[0], at({b[0], shortForItsCodes})}, {kBig, d[2], std::nullopt}}},
        {"file ends inside a payload",
         {b[0], b[1], truncated},
         {{kBig, Concat({d[0], d[1]}), at({b[0], b[1], truncated})}, {kBig, {}, at({b[0], b[1], truncated})}}},
        {"file ends inside a header",
         {b[0], halfHeader},
         {{kBig, d[0], at({b[0], halfHeader})}, {kBig, {}, std::nullopt}}},
        {"no blocks at all", {}, {{kBig, {}, 44}, {kBig, {}, 44}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, row.blocks));
        IOProcFile wdf(file.Name(), MMIO_READ);
        ASSERT_TRUE(wdf.IsOpen());
        ULONG ulPos = 0;
        for (size_t i = 0; i < row.reads.size(); ++i) {
            const Read &read = row.reads[i];
            Bytes got;
            EXPECT_EQ(wdf.Read(read.count, &got), static_cast<LONG>(read.expected.size())) << "read " << i;
            EXPECT_EQ(got, read.expected) << "read " << i;
            // Skipped blocks add nothing, so the decoded position follows the delivered bytes
            // alone, even where the child has moved on.
            ulPos += static_cast<ULONG>(read.expected.size());
            if (read.childAfter) {
                EXPECT_EQ(wdf.ChildPosition(), *read.childAfter) << "read " << i;
            }
        }
        EXPECT_TRUE(wdf.PositionIs(ulPos)) << "the position is not the bytes delivered";
    }
}

TEST_F(ReadPathTest, EmptyBlockIsHeldWithNothingToDeliver) {
    const Bytes decodesToNothing = MakeBlock({"PACK", 0, 0, 0, 4}, Bytes(4, 0x55));
    ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, {decodesToNothing, stream_.blocks[0]}));
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    Bytes got;
    EXPECT_EQ(wdf.Read(4096, &got), 0);
    // The read returned 0 but still took the 20-byte block, which puts the child at 64. Without
    // that step the next read would meet the same block again.
    EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(44 + decodesToNothing.size())) << "the empty block was taken";
    EXPECT_EQ(wdf.Read(4096, &got), 4096);
    EXPECT_EQ(got, stream_.decoded[0]);
}

TEST_F(ReadPathTest, DecodedPositionIsTheSeekPlusEveryByteDelivered) {
    ScopedMemFile file("f", stream_.File());
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    // The seek settles on the block start 4096, and that is the base for the sum below, not the
    // 5000 asked for.
    ASSERT_EQ(wdf.Seek(5000, MMIO_SEEK_SET), 4096);
    Bytes got;
    const LONG r1 = wdf.Read(1001, &got);
    const LONG r2 = wdf.Read(5000, &got);
    const LONG r3 = wdf.Read(kBig, &got);
    EXPECT_EQ(r1, 1000);
    EXPECT_EQ(r2, 5000);
    // The rest of the stream, 6288 bytes, so the final position is 4096 + 1000 + 5000 + 6288 =
    // 16384.
    EXPECT_EQ(r3, 16384 - 4096 - 6000);
    EXPECT_TRUE(wdf.PositionIs(static_cast<ULONG>(4096 + r1 + r2 + r3)));
}

TEST_F(ReadPathTest, MissingFileStateIsRefused) {
    Bytes buffer(64);
    const auto pBuffer = reinterpret_cast<intptr_t>(buffer.data());
    EXPECT_EQ(WdfReadFile(nullptr, pBuffer, 64), MMIO_ERROR) << "no MMIOINFO";
    // Zeroed, so its pExtraInfoStruct is null and there is no instance record to find.
    MMIOINFO noRecord{};
    EXPECT_EQ(WdfReadFile(&noRecord, pBuffer, 64), MMIO_ERROR) << "no record";

    // A write open whose child could not be opened keeps a record without a
    // child.
    IOProcFile wdf("container-no-such-memory-file", MMIO_WRITE);
    // The open itself succeeds here, so a handler cannot take an open file to mean that there is a
    // child.
    ASSERT_TRUE(wdf.IsOpen());
    ASSERT_FALSE(wdf.HasChild());
    EXPECT_EQ(WdfReadFile(wdf.Info(), pBuffer, 64), MMIO_ERROR) << "no child";
}

TEST_F(ReadPathTest, NullBufferDeliversNothing) {
    ScopedMemFile file("f", stream_.File());
    IOProcFile wdf(file.Name(), MMIO_READ, kFaultStorage);
    ASSERT_TRUE(wdf.IsOpen());
    ClearFaultPlan();
    // A null buffer gives 0 and not MMIO_ERROR, and it is turned away before any block is fetched,
    // so the stream stays where it was.
    EXPECT_EQ(WdfReadFile(wdf.Info(), 0, 4096), 0);
    EXPECT_EQ(FaultCallCount(), 0u);
    EXPECT_TRUE(wdf.PositionIs(0));
}

// A header whose payload length wraps the allocation size must not give a
// small buffer that the payload then overruns (the sanitizer build sees
// any overrun).
TEST_F(ReadPathTest, PayloadLengthNearTheTopOfTheRangeIsTruncatedNotWrapped) {
    // The first three lie so close to 2^32 that adding a modest overhead could wrap them.
    // 0x80000000 is negative when taken as a signed 32-bit value, and 0x7FFFFFFF is the largest
    // that is not.
    for (ULONG ulPayload : {0xFFFFFFFFu, 0xFFFFFF00u, 0xFFFFFEF0u, 0x80000000u, 0x7FFFFFFFu}) {
        SCOPED_TRACE("payload length " + std::to_string(ulPayload));
        // Code count and extra length add up to ulPayload exactly, without wrapping. Only 20000
        // payload bytes really follow.
        Bytes block = MakeBlockHeader({"PACK", 0, 0, ulPayload - 16, 16});
        const Bytes filler = MakeRandomBytes(20000, 7);
        block.insert(block.end(), filler.begin(), filler.end());
        ScopedMemFile file("f", MakeWdfFile(2, 44100, 16, {stream_.blocks[0], block}));
        LiveMemoryCheck memory;
        {
            IOProcFile wdf(file.Name(), MMIO_READ);
            ASSERT_TRUE(wdf.IsOpen());
            Bytes got;
            EXPECT_EQ(wdf.Read(kBig, &got), 4096);
            EXPECT_EQ(got, stream_.decoded[0]);
            EXPECT_EQ(wdf.Read(kBig, &got), 0);
            // The child has gone past all the filler: 44 + 1296 + 20016 = 21356.
            EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(44 + stream_.blocks[0].size() + block.size()))
                << "a truncated payload leaves the child at the end of the file";
        }
        // Counted after the inner scope has closed the file, so a buffer kept from the truncated
        // payload would show up here.
        memory.Expect("after close");
    }
}

// Reads a 60-byte file whose only block header announces 3 GiB with the
// address space limited to well below that: the truncated payload must be
// found without trying to allocate its announced size, which would fail
// there and leave the child at the header.
TEST_F(ReadPathTest, AnnouncedPayloadBeyondTheFileCostsNoSuchAllocation) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own reservations need the address space unlimited";
#else
    // 44 bytes of file header and 16 of block header make the 60 bytes; 0xC0000000 codes are the 3
    // GiB announced.
    const Bytes file = Concat({MakeFileHeader(2, 44100, 16, 16), MakeBlockHeader({"PACK", 0, 0, 0xC0000000u, 0})});
    ASSERT_EQ(file.size(), 60u);
    ScopedMemFile memFile("f", file);
    // The limit applies to a whole process and its hard value is lowered too, so it is set in a
    // child process to leave the other tests unaffected. The child reports through exit codes,
    // because a failed expectation there would not reach the parent's results, and _exit keeps it
    // from running the parent's cleanup.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Current size plus 1 GiB of room.
        rlimit limit{};
        FILE *status = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (status == nullptr || fscanf(status, "%lu", &pages) != 1) _exit(3);
        fclose(status);
        // The first number in statm is the total size in pages. One GiB above it leaves room for
        // ordinary work but not for a 3 GiB buffer.
        limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1ul << 30);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        IOProcFile wdf(memFile.Name(), MMIO_READ);
        if (!wdf.IsOpen()) _exit(5);
        Bytes got;
        if (wdf.Read(4096, &got) != 0) _exit(6);
        // Both outcomes deliver 0 bytes, so only the child's place tells them apart: 60 is the end
        // of the file, 44 would be the block header.
        if (wdf.ChildPosition() != 60) _exit(7);  // truncated, not short of memory
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False if a signal ended the child. Otherwise codes 3 to 7 name the step that failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(ReadPathTest, LargeBlocksReadInPiecesDecodeWhole) {
    // One write of 1 MiB: a block of 327696 bytes, read in growing pieces.
    const EncodedStream big = MakeEncodedStream(2, 16, {1 << 20, 4096}, 99);
    // Makes sure that the cut at 200000 bytes below falls inside the first block.
    ASSERT_GT(big.blocks[0].size(), 200000u);
    ScopedMemFile file("f", big.File());
    IOProcFile wdf(file.Name(), MMIO_READ);
    ASSERT_TRUE(wdf.IsOpen());
    // 256 reads of 4096 bytes empty the first block and one more takes the second, all of which
    // must match the decoder's output without a gap.
    EXPECT_EQ(wdf.ReadAll(4096), big.AllDecoded());
    // The same block cut short inside its payload contributes nothing.
    ScopedMemFile cut("cut", Slice(big.File(), 0, 44 + 200000));
    IOProcFile wdfCut(cut.Name(), MMIO_READ);
    ASSERT_TRUE(wdfCut.IsOpen());
    Bytes got;
    // 199984 payload bytes are present, but a block is delivered only when its payload is
    // complete, so the read gives 0 with the child at the end of the file.
    EXPECT_EQ(wdfCut.Read(4096, &got), 0);
    EXPECT_EQ(wdfCut.ChildPosition(), 44 + 200000);
}

}  // namespace
}  // namespace wdftest
