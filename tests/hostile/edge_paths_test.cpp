// Failure paths that the sweeps do not reach with their small files: a
// read whose block cannot have its memory (blocks of 4096 bytes, and a
// large block whose growing buffer cannot be had), a child that fails after
// part of a block header, reads whose count does not fit a signed 32-bit
// value, block sizes that would wrap, and a read/write file whose child
// never opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fault_storage.h"
#include "handlers.h"
#include "hostile_files.h"
#include "ioproc_file.h"
#include "memory_block.h"
#include "oskernel_test.h"
#include "test_scopes.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

constexpr char kName[] = "EDGES.WDF";

class EdgePaths : public ::testing::Test {
protected:
    void SetUp() override {
        InstallFaultStorage();
        lLive_ = DosTestLiveMemObjects();
    }
    void TearDown() override {
        DosTestFailMemCall(0, 0);
        ClearFaultPlan();
        mmioMemFileRemove(kName);
        EXPECT_EQ(DosTestLiveMemObjects(), lLive_) << "memory objects left behind";
    }
    LONG lLive_ = 0;
};

// Memory that cannot be had for a block, whichever memory call of a read
// fails: the read delivers the whole blocks before that one, the child goes
// back to that block's header, and the next read gets the block, so that
// nothing is lost. Over blocks of 4096 bytes read two at a time, and over a
// block of about 190 KB read into a buffer that grows as its payload
// arrives.
TEST_F(EdgePaths, BlockWithoutMemoryIsTriedAgainByTheNextRead) {
    struct Row {
        const char *name;
        Bytes file;
        std::vector<size_t> offsets;  // of each block's header, then the end
        std::vector<ULONG> starts;    // decoded start of each block, then the total
        Bytes decoded;
        size_t cbBefore;   // read before the failing memory call
        size_t cbFailed;   // the read that meets it
        ULONG ulLeastCalls;
        const char *pszWhyThatMany;
    };
    std::vector<Row> rows;
    {
        const EncodedStream stream = MakeEncodedStream(2, 16, {4096, 4096, 4096, 4096}, 1234);
        std::vector<size_t> offsets{44};
        for (const Bytes &block : stream.blocks) offsets.push_back(offsets.back() + block.size());
        rows.push_back({"blocks of 4096 bytes, read two at a time", stream.File(), offsets, stream.Starts(),
                        stream.AllDecoded(), 4096, 8192, 4, "memory for two blocks and their PCM"});
    }
    {
        const SampleFile large = MakeSampleFile(kFileKinds[3], {1000000}, 21);
        ASSERT_GT(large.blocks[0].size(), 3u * 65536) << "the payload must outgrow the first pieces";
        rows.push_back({"a block of 190 KB", large.bytes, {44, large.bytes.size()},
                        {0, static_cast<ULONG>(large.Total())}, large.Decoded(), 0, large.pcm[0].size(), 8,
                        "pieces of 64 KiB, 128 KiB and the whole payload, then the PCM"});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetMemFile(kName, row.file);
        ULONG ulCalls = 0;
        {
            IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
            Bytes got;
            ASSERT_EQ(wdf.Read(row.cbBefore, &got), static_cast<LONG>(row.cbBefore));
            const ULONG ulBefore = DosTestMemCallCount();
            ASSERT_EQ(wdf.Read(row.cbFailed, &got), static_cast<LONG>(row.cbFailed));
            ulCalls = DosTestMemCallCount() - ulBefore;
        }
        ASSERT_GE(ulCalls, row.ulLeastCalls) << row.pszWhyThatMany;
        for (ULONG k = 1; k <= ulCalls; ++k) {
            SCOPED_TRACE("memory call " + std::to_string(k) + " of " + std::to_string(ulCalls) + " fails");
            LiveMemoryCheck memory;
            {
                IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
                ASSERT_TRUE(wdf.IsOpen());
                Bytes got;
                ASSERT_EQ(wdf.Read(row.cbBefore, &got), static_cast<LONG>(row.cbBefore));
                DosTestFailMemCall(k, 0);
                const LONG lGot = wdf.Read(row.cbFailed, &got);
                DosTestFailMemCall(0, 0);
                ASSERT_GE(lGot, 0);
                ASSERT_LT(static_cast<size_t>(lGot), row.cbFailed) << "the failing call cost no block";
                EXPECT_EQ(got, Slice(row.decoded, row.cbBefore, static_cast<size_t>(lGot)));
                // The read stops where the block that failed starts.
                const auto itFailed = std::find(row.starts.begin(), row.starts.end() - 1,
                                                static_cast<ULONG>(row.cbBefore + static_cast<size_t>(lGot)));
                ASSERT_NE(itFailed, row.starts.end() - 1) << "the read ended inside a block: " << lGot;
                const auto failed = static_cast<size_t>(itFailed - row.starts.begin());
                EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(row.offsets[failed]))
                    << "the child is back at the header of the block that failed";
                const size_t cbFailedBlock = row.starts[failed + 1] - row.starts[failed];
                ASSERT_EQ(wdf.Read(cbFailedBlock, &got), static_cast<LONG>(cbFailedBlock)) << "the next read";
                EXPECT_EQ(got, Slice(row.decoded, row.starts[failed], cbFailedBlock)) << "the next read";
                const size_t cbRest = row.decoded.size() - row.starts[failed + 1];
                EXPECT_EQ(wdf.ReadAll(4096), Slice(row.decoded, row.starts[failed + 1], cbRest));
                EXPECT_TRUE(wdf.PositionIs(static_cast<ULONG>(row.decoded.size()))) << "the failed read counted bytes";
            }
            memory.Expect("after close");
        }
    }
}

// The file ends in 7 bytes of a block header, and the child fails when the
// read asks for the rest: the read fails (a 0 would pass for the end), the
// 7 bytes are given back, and once the child works the read finds the end.
TEST_F(EdgePaths, ChildFailingAfterPartOfABlockHeader) {
    const SampleFile file = MakeSampleFile(kFileKinds[2], {4096}, 22);
    Bytes bytes = file.bytes;
    bytes.insert(bytes.end(), {'P', 'A', 'C', 'K', 1, 2, 3});
    SetMemFile(kName, bytes);
    IOProcFile wdf(kName, MMIO_READ, kFaultStorage);
    ASSERT_TRUE(wdf.IsOpen());
    Bytes got;
    ASSERT_EQ(wdf.Read(file.pcm[0].size(), &got), static_cast<LONG>(file.pcm[0].size()));
    {
        // The next fetch's first read brings the 7 bytes; the second fails.
        FaultPlanGuard guard({2, FaultPlan::Kind::FailEvery, MMIOM_READ});
        EXPECT_EQ(wdf.Read(4096, &got), MMIO_ERROR);
        EXPECT_TRUE(FaultTriggered());
    }
    EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(file.bytes.size())) << "the partial header was given back";
    EXPECT_EQ(wdf.Read(4096, &got), 0);
    EXPECT_TRUE(wdf.PositionIs(static_cast<ULONG>(file.pcm[0].size())));
}

// A count is a LONG, as the storage systems take it: a negative count, or
// one that no LONG can carry, names no buffer size. A read answers -1 and
// touches neither the buffer nor the stream; a write answers -1 and writes
// nothing. The stream then reads on as if nothing had been asked.
TEST_F(EdgePaths, CountsOutsideTheSignedRangeAreRefused) {
    const SampleFile file = MakeSampleFile(kFileKinds[3], {4096, 2000}, 23);
    const intptr_t counts[] = {-1, -4, -16, INT32_MIN, intptr_t{0x80000000LL}, intptr_t{0xFFFFFFFFLL}};
    for (intptr_t lCount : counts) {
        SCOPED_TRACE("count " + std::to_string(lCount));
        SetMemFile(kName, file.bytes);
        {
            IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
            ASSERT_TRUE(wdf.IsOpen());
            Bytes first;
            ASSERT_EQ(wdf.Read(1000, &first), 1000);
            Bytes buffer(64, 0xEE);
            EXPECT_EQ(MMIOENTRY(wdf.Info(), MMIOM_READ, reinterpret_cast<intptr_t>(buffer.data()), lCount), MMIO_ERROR);
            EXPECT_EQ(buffer, Bytes(64, 0xEE)) << "the buffer was touched";
            Bytes rest;
            LONG lGot = 0;
            while ((lGot = wdf.Read(4096, &rest)) > 0) first.insert(first.end(), rest.begin(), rest.end());
            EXPECT_EQ(first, file.Decoded()) << "the stream did not read on";
            EXPECT_TRUE(wdf.PositionIs(static_cast<ULONG>(file.Total()))) << "the refused read moved the position";
        }
        {
            IOProcFile wdf(kName, MMIO_READWRITE, FOURCC_MEM);
            ASSERT_TRUE(wdf.IsOpen());
            const Bytes pcm(64, 0x11);
            EXPECT_EQ(MMIOENTRY(wdf.Info(), MMIOM_WRITE, reinterpret_cast<intptr_t>(pcm.data()), lCount), MMIO_ERROR);
            EXPECT_EQ(wdf.Close(), 0);
            EXPECT_EQ(GetMemFile(kName), file.bytes) << "a refused write changed the file";
        }
    }
}

// Sizes within 1000 bytes of 2^32 would wrap to a small block once the
// slack is added: they are refused before the kernel is asked.
TEST_F(EdgePaths, BlockSizesThatWouldWrapAreRefused) {
    for (ULONG ulSize : {ULONG{0xFFFFFFFFu}, ULONG{0xFFFFFFFEu}, ULONG{0xFFFFFFFFu - 999}, ULONG{0xFFFFFC18u}}) {
        SCOPED_TRACE("size " + std::to_string(ulSize));
        const ULONG ulBefore = DosTestMemCallCount();
        EXPECT_EQ(WdfAllocBlock(ulSize), nullptr);
        EXPECT_EQ(DosTestMemCallCount(), ulBefore) << "the kernel was asked";
    }
    void *p = WdfAllocBlock(0);
    ASSERT_NE(p, nullptr) << "a block of 0 bytes has its 1000 bytes of slack";
    static_cast<char *>(p)[999] = 1;
    EXPECT_EQ(WdfFreeBlock(p), 0u);
    EXPECT_EQ(WdfFreeBlock(nullptr), 0u);
}

// Opened for reading and writing while the child cannot be opened: the
// record exists without a child, and every message answers as for a file
// without one.
TEST_F(EdgePaths, ReadWriteFileWhoseChildNeverOpened) {
    SetMemFile(kName, MakeSampleFile(kFileKinds[3], {4096}, 24).bytes);
    for (ULONG ulFlags : {ULONG{MMIO_READWRITE}, ULONG{MMIO_WRITE}, ULONG{MMIO_WRITE | MMIO_CREATE}, ULONG{0}}) {
        SCOPED_TRACE("flags " + std::to_string(ulFlags));
        FaultPlanGuard guard({1, FaultPlan::Kind::Fail, MMIOM_OPEN});
        IOProcFile wdf;
        ASSERT_EQ(wdf.Open(kName, ulFlags, kFaultStorage), 0);
        ASSERT_TRUE(wdf.IsOpen());
        Bytes got;
        EXPECT_EQ(wdf.Read(4096, &got), MMIO_ERROR);
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), MMIO_ERROR);
        EXPECT_EQ(wdf.Write(MakeTestPcm(16, 2, 4096, 1)), 0);
        EXPECT_EQ(wdf.SetHeader(StreamHeader(2, 16, 22050)), 0);
        MMAUDIOHEADER header{};
        EXPECT_EQ(wdf.GetHeader(&header), 40) << "the header is copied without a child";
        EXPECT_EQ(MMIOENTRY(wdf.Info(), 0x7000, 0, 0), static_cast<LONG>(WDF_ERR_NO_FILE));
        EXPECT_EQ(wdf.Info()->ulErrorRet, WDF_ERR_NO_FILE);
        EXPECT_EQ(wdf.Close(), 0);
    }
    EXPECT_EQ(GetMemFile(kName), MakeSampleFile(kFileKinds[3], {4096}, 24).bytes) << "the file was touched";
}

}  // namespace
}  // namespace wdftest
