// Sizes at the edges: more blocks than the first index tables hold, code
// counts near 2^32, payload lengths of 2^31 and more in the index walk,
// huge files near the reach of the child's signed positions (presented
// cheaply by a sparse storage system), and size fields that disagree with
// the file. Every size is computed from the file, never assumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "byte_order.h"
#include "hostile_files.h"
#include "ioproc_file.h"
#include "oskernel_test.h"
#include "sparse_storage.h"

namespace wdftest {
namespace {

constexpr char kName[] = "LIMITS.WDF";

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        InstallSparseStorage();
        lLive_ = DosTestLiveMemObjects();
    }
    void TearDown() override {
        mmioMemFileRemove(kName);
        EXPECT_EQ(DosTestLiveMemObjects(), lLive_) << "memory objects left behind";
    }
    LONG lLive_ = 0;
};

// 12500 small blocks: the index outgrows its first tables of 10001 entries,
// and every block, the last included, can be reached.
TEST_F(Limits, MoreBlocksThanTheFirstIndexTablesHold) {
    const FileKind &mono8 = kFileKinds[0];
    std::vector<size_t> sizes(12500, 8);  // 4 code bytes each: 8 PCM bytes, 20-byte blocks
    sizes[10000] = 24;
    const SampleFile file = MakeSampleFile(mono8, sizes, 9);
    SetMemFile(kName, file.bytes);
    IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
    ASSERT_TRUE(wdf.IsOpen());
    const LONG lTotal = static_cast<LONG>(file.Total());
    ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_END), lTotal);
    EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(file.bytes.size())) << "the closing entry is the end";
    // Every block is entered, the first tables' 10001 entries outgrown.
    for (size_t b = 0; b < file.blocks.size(); ++b) {
        ASSERT_EQ(wdf.Seek(static_cast<LONG>(file.starts[b] + 1), MMIO_SEEK_SET), static_cast<LONG>(file.starts[b]))
            << "block " << b;
        ASSERT_EQ(wdf.ChildPosition(), static_cast<LONG>(file.offsets[b])) << "block " << b;
    }
    for (size_t b : {size_t{0}, size_t{9999}, size_t{10000}, size_t{10001}, size_t{12000}, size_t{12499}}) {
        SCOPED_TRACE("block " + std::to_string(b));
        EXPECT_EQ(wdf.Seek(static_cast<LONG>(file.starts[b] + 3), MMIO_SEEK_SET), static_cast<LONG>(file.starts[b]));
        EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(file.offsets[b]));
        Bytes got;
        ASSERT_EQ(wdf.Read(file.pcm[b].size(), &got), static_cast<LONG>(file.pcm[b].size()));
        EXPECT_EQ(got, file.pcm[b]);
    }
    EXPECT_EQ(wdf.Seek(8, MMIO_SEEK_END), static_cast<LONG>(file.starts[12499]));
    Bytes got;
    EXPECT_EQ(wdf.Read(64, &got), 8);
    EXPECT_EQ(wdf.Read(64, &got), 0);
}

// The furthest the logged calls took the child.
int64_t FurthestChildPosition(const std::vector<SparseCall> &calls) {
    int64_t llFurthest = 0;
    for (const SparseCall &call : calls) {
        llFurthest = std::max(llFurthest, call.llPositionBefore);
        if (call.usMsg == MMIOM_SEEK) llFurthest = std::max<int64_t>(llFurthest, call.lResult);
        if (call.usMsg == MMIOM_READ && call.lResult > 0) {
            llFurthest = std::max(llFurthest, call.llPositionBefore + call.lResult);
        }
    }
    return llFurthest;
}

// Headers whose codeCount is near 2^32: the payload length wraps, the
// decoded size does not fit 32 bits. Each is refused or stops the read
// that meets it, the reads go on behind it, and positions beyond 2^31 are
// not entered in the index.
TEST_F(Limits, CodeCountsNearTwoToThe32) {
    const FileKind &stereo16 = kFileKinds[3];
    const SampleFile good = MakeSampleFile(stereo16, {4096, 4096}, 5);
    struct Row {
        const char *name;
        BlockFields fields;
        size_t cbPayload;       // bytes that follow the header in the file
        bool fReadsGoOnBehind;  // the read after the stop delivers the next block
    } rows[] = {
        {"payload wraps to 0", {"PACK", 0, 0, 0xFFFFFFFFu, 1}, 0, true},
        {"payload wraps to 16", {"PACK", 0, 0, 0xFFFFFFFCu, 0x14}, 16, true},
        {"PAC2 payload wraps to 4", {"PAC2", 0, 0, 0xFFFFFFF0u, 0x14}, 4, true},
        {"payload 2^32 - 16 beyond the file", {"PACK", 0, 0, 0xFFFFFFF0u, 0}, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes odd = MakeBlock(row.fields, Bytes(row.cbPayload, 0x5A));
        const Bytes bytes = MakeWdfFile(2, 22050, 16, {good.blocks[0], odd, good.blocks[1]});
        SetSparseFile(kName, bytes, static_cast<int64_t>(bytes.size()));
        IOProcFile wdf(kName, MMIO_READ, kSparseStorage);
        ASSERT_TRUE(wdf.IsOpen());
        Bytes got;
        EXPECT_EQ(wdf.Read(1 << 20, &got), 4096) << "the read stops at the odd block";
        EXPECT_EQ(got, good.pcm[0]);
        EXPECT_EQ(wdf.Read(1 << 20, &got), row.fReadsGoOnBehind ? 4096 : 0);
        if (row.fReadsGoOnBehind) {
            EXPECT_EQ(got, good.pcm[1]);
        }

        // The odd block starts at 4096 and is the last block a seek can say:
        // whatever follows it starts beyond 2^31 decoded bytes. The walk
        // that finds this stays within the file.
        ClearSparseCalls();
        EXPECT_EQ(wdf.Seek(INT32_MAX, MMIO_SEEK_SET), 4096);
        EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(44 + good.blocks[0].size()));
        EXPECT_LE(FurthestChildPosition(SparseCalls()), static_cast<int64_t>(bytes.size()))
            << "the walk took the child past the end of the file";
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
        EXPECT_EQ(wdf.Read(1 << 20, &got), 4096);
    }
}

bool WalkOnlyMovedForward(const std::vector<SparseCall> &calls) {
    for (const SparseCall &call : calls) {
        if (call.usMsg == MMIOM_SEEK && call.llOrigin == MMIO_SEEK_CUR && call.llParam < 0) return false;
    }
    return true;
}

// Payload lengths of 2^31 and more, which the child's signed offsets
// cannot express, in a file that really is 2^31 - 1 bytes long: the walk
// only moves forward, ends, and leaves the blocks before them reachable.
TEST_F(Limits, PayloadsOfTwoToThe31AndMoreInTheIndexWalk) {
    const SampleFile good = MakeSampleFile(kFileKinds[3], {4096}, 6);
    const uint32_t payloads[] = {0x80000000u, 0x80000010u, 0xFFFFFFF0u, 0xFFFFFFFFu};
    for (uint32_t ulPayload : payloads) {
        SCOPED_TRACE("payload " + std::to_string(ulPayload));
        Bytes prefix = good.bytes;
        const Bytes huge = MakeBlockHeader({"PACK", 0, 0, ulPayload, 0});
        prefix.insert(prefix.end(), huge.begin(), huge.end());
        SetSparseFile(kName, prefix, 0x7FFFFFFF);
        ClearSparseCalls();
        IOProcFile wdf(kName, MMIO_READ, kSparseStorage);
        ASSERT_TRUE(wdf.IsOpen());
        const LONG lEnd = wdf.Seek(0, MMIO_SEEK_END);
        // The walk stops at the huge block, or takes it in; a total of 2^31
        // or more cannot be answered.
        EXPECT_TRUE(lEnd == 4096 || lEnd == MMIO_ERROR) << lEnd;
        EXPECT_TRUE(WalkOnlyMovedForward(SparseCalls()));
        EXPECT_EQ(wdf.Seek(4096, MMIO_SEEK_SET), 4096);
        EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(good.bytes.size())) << "at the huge block's header";
        EXPECT_EQ(wdf.Seek(100, MMIO_SEEK_SET), 0);
        Bytes got;
        // (Exactly one block: a longer read would go on into the huge one,
        // which this file can deliver up to 2^31 - 1.)
        EXPECT_EQ(wdf.Read(4096, &got), 4096);
        EXPECT_EQ(got, good.pcm[0]);
    }
}

// A block of nearly 2^31 bytes that the child can reach: the walk steps
// over it in one move and enters it; its decoded size (beyond 32 bits) is
// kept in the total without wrapping.
TEST_F(Limits, HugeBlockWithinTheChildsReach) {
    const SampleFile good = MakeSampleFile(kFileKinds[3], {4096}, 8);
    const uint64_t llEnd = 0x7FFFFFFF;
    const uint64_t ullPayload = llEnd - good.bytes.size() - 16;
    const auto ulCodes = static_cast<uint32_t>(ullPayload / 5 * 4);
    const auto ulExtra = static_cast<uint32_t>(ullPayload - ulCodes);
    Bytes prefix = good.bytes;
    const Bytes huge = MakeBlockHeader({"PACK", 0, 0, ulCodes, ulExtra});
    prefix.insert(prefix.end(), huge.begin(), huge.end());
    PutLe32At(prefix, 40, static_cast<uint32_t>(llEnd - 44));  // data size: the whole file
    SetSparseFile(kName, prefix, static_cast<int64_t>(llEnd));
    IOProcFile wdf(kName, MMIO_READ, kSparseStorage);
    ASSERT_TRUE(wdf.IsOpen());

    // Open's estimate from the data size: 16/5 of it does not fit 32 bits,
    // so the largest length is given rather than a wrapped one.
    MMAUDIOHEADER header{};
    ASSERT_EQ(wdf.GetHeader(&header), 40);
    EXPECT_EQ(header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, 0xFFFFFFFEu);

    ClearSparseCalls();
    EXPECT_EQ(wdf.Seek(5000, MMIO_SEEK_SET), 4096);
    EXPECT_TRUE(WalkOnlyMovedForward(SparseCalls()));
    // From the end, targets are the total less the offset, modulo 2^32: with
    // a total of 2^32 - 1, a seek 4096 bytes past the end aims at 4095, in
    // the first block, and one 4097 bytes past it at 4096, the huge block.
    EXPECT_EQ(wdf.Seek(-4096, MMIO_SEEK_END), 0) << "a total beyond 32 bits is kept at 2^32 - 1";
    EXPECT_EQ(wdf.Seek(-4097, MMIO_SEEK_END), 4096) << "a total beyond 32 bits is kept at 2^32 - 1";
    EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(good.bytes.size())) << "the huge block is entered";
    EXPECT_EQ(wdf.Seek(INT32_MAX, MMIO_SEEK_SET), 4096);
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), MMIO_ERROR) << "2^32 - 1 reads as a negative target";
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
    Bytes got;
    EXPECT_EQ(wdf.Read(4096, &got), 4096);
    EXPECT_EQ(got, good.pcm[0]);
}

// A block that claims far more than the file holds costs no allocation of
// that size: the read path asks the child for pieces that grow only while
// the file keeps delivering.
TEST_F(Limits, ClaimedPayloadBeyondTheFileIsReadInPieces) {
    const SampleFile good = MakeSampleFile(kFileKinds[3], {4096}, 12);
    Bytes prefix = good.bytes;
    const Bytes huge = MakeBlockHeader({"PACK", 0, 0, 0x60000000u, 0x18000000u});
    prefix.insert(prefix.end(), huge.begin(), huge.end());
    const int64_t llSize = static_cast<int64_t>(prefix.size()) + (1 << 20);  // 1 MiB of payload, then the end
    SetSparseFile(kName, prefix, llSize);
    IOProcFile wdf(kName, MMIO_READ, kSparseStorage);
    ASSERT_TRUE(wdf.IsOpen());
    Bytes got;
    ASSERT_EQ(wdf.Read(4096, &got), 4096);
    ClearSparseCalls();
    EXPECT_EQ(wdf.Read(4096, &got), 0) << "the cut block delivers nothing";
    int64_t llAsked = 0;
    for (const SparseCall &call : SparseCalls()) {
        if (call.usMsg == MMIOM_READ) llAsked = std::max(llAsked, call.llParam);
    }
    EXPECT_LE(llAsked, 2 << 20) << "a read asked for far more than the file holds";
}

// The RIFF size and the data size may say anything: reads go to the end of
// the file, open's length estimate follows the data size (modulo 2^32), and
// a file that is written to ends up with sizes that count every byte
// behind its header.
TEST_F(Limits, SizeFieldsThatDisagreeWithTheFile) {
    struct Row {
        uint32_t riffSize;
        uint32_t dataSize;
        uint16_t bits;
    } rows[] = {
        {0, 0, 16}, {5, 1, 16}, {0xFFFFFFFFu, 0xFFFFFFFFu, 16}, {36, 0x10000000u, 16},
        {0, 0, 8}, {0xFFFFFFFFu, 0x80000000u, 8}, {100, 0x7FFFFFFFu, 8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("RIFF size " + std::to_string(row.riffSize) + ", data size " + std::to_string(row.dataSize) +
                     ", " + std::to_string(row.bits) + " bits");
        const FileKind &kind = row.bits == 8 ? kFileKinds[1] : kFileKinds[3];
        const SampleFile file = MakeSampleFile(kind, {3000, 1000}, 14);
        FileHeaderFields fields;
        fields.channels = 2;
        fields.samplesPerSec = 22050;
        fields.bitsPerSample = row.bits;
        fields.riffSize = row.riffSize;
        fields.dataSize = row.dataSize;
        const Bytes bytes = MakeWdfFile(fields, file.blocks);
        SetMemFile(kName, bytes);
        {
            IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
            ASSERT_TRUE(wdf.IsOpen());
            MMAUDIOHEADER header{};
            ASSERT_EQ(wdf.GetHeader(&header), 40);
            // The estimate in 64 bits; a length that does not fit 32 bits is
            // the largest there is, never a wrapped one.
            const uint64_t ullEstimate = row.bits == 8 ? 2ULL * row.dataSize : 16ULL * row.dataSize / 5;
            const auto ulEstimate = static_cast<uint32_t>(std::min<uint64_t>(ullEstimate, 0xFFFFFFFEu));
            EXPECT_EQ(header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, ulEstimate);
            Bytes all, got;
            while (wdf.Read(1000, &got) > 0) all.insert(all.end(), got.begin(), got.end());
            EXPECT_EQ(all, file.Decoded()) << "reads did not go to the end of the file";
        }
        {
            IOProcFile rw(kName, MMIO_READWRITE, FOURCC_MEM);
            ASSERT_TRUE(rw.IsOpen());
            const Bytes pcm = MakeTestPcm(row.bits, 2, 800, 3);
            EXPECT_GT(rw.Write(pcm), 0);
        }
        const Bytes after = GetMemFile(kName);
        ASSERT_GT(after.size(), bytes.size());
        EXPECT_EQ(GetLe32At(after, 40), after.size() - 44) << "data size counts every byte behind the header";
        EXPECT_EQ(GetLe32At(after, 4), after.size() - 8) << "RIFF size";
        EXPECT_EQ(Slice(after, 44, bytes.size() - 44), Slice(bytes, 44, bytes.size() - 44)) << "old blocks kept";
    }
}

// The largest READ the child was asked for, and the bytes it delivered.
struct ReadTally {
    int64_t llLargestAsk = 0;
    int64_t llDelivered = 0;
};

ReadTally TallyReads(const std::vector<SparseCall> &calls) {
    ReadTally tally;
    for (const SparseCall &call : calls) {
        if (call.usMsg != MMIOM_READ) continue;
        tally.llLargestAsk = std::max(tally.llLargestAsk, call.llParam);
        if (call.lResult > 0) tally.llDelivered += call.lResult;
    }
    return tally;
}

// A block whose header alone says the decoder refuses it is passed over
// without reading its payload: a small file of a few real bytes and a
// gigabyte of claimed, present payload costs neither that memory nor the
// time to read it. The block behind it is delivered by the next read.
TEST_F(Limits, BlocksRefusedByTheirHeaderAreNotRead) {
    const SampleFile good = MakeSampleFile(kFileKinds[3], {4096, 4096}, 31);
    struct Row {
        const char *name;
        BlockFields fields;
    } rows[] = {
        {"marker neither PACK nor PAC2", {"XXXX", 0, 0, 0x40000000u, 0x10000000u}},
        {"payload too short for its codes", {"PACK", 0, 0, 0x3FFFFFF0u, 0}},
        {"decoded size beyond 32 bits", {"PACK", 0, 0, 0x40000000u, 0x10000000u}},
        {"PAC2 decoded size beyond 32 bits", {"PAC2", 0, 0, 0x20000000u, 0x08000000u}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes prefix = Slice(good.bytes, 0, 44 + good.blocks[0].size());
        const Bytes refused = MakeBlockHeader(row.fields);
        prefix.insert(prefix.end(), refused.begin(), refused.end());
        const uint64_t ullPayload = uint64_t{row.fields.codeCount} + row.fields.extraLength;
        const int64_t llRefusedEnd = static_cast<int64_t>(prefix.size() + ullPayload);
        // The good block behind the refused one lies in the zeros of the
        // sparse file: a "PACK" block of zero codes is not what follows, so
        // the file ends right behind the refused block's payload instead.
        SetSparseFile(kName, prefix, llRefusedEnd);
        IOProcFile wdf(kName, MMIO_READ, kSparseStorage);
        ASSERT_TRUE(wdf.IsOpen());
        Bytes got;
        ASSERT_EQ(wdf.Read(4096, &got), 4096);
        EXPECT_EQ(got, good.pcm[0]);
        ClearSparseCalls();
        EXPECT_EQ(wdf.Read(4096, &got), 0) << "the refused block delivers nothing";
        EXPECT_EQ(wdf.ChildPosition(), llRefusedEnd) << "the child stands behind the refused block";
        const ReadTally tally = TallyReads(SparseCalls());
        EXPECT_LE(tally.llLargestAsk, 4096) << "the payload was read";
        EXPECT_LE(tally.llDelivered, 16) << "the payload was read";
        EXPECT_EQ(wdf.Read(4096, &got), 0) << "the end of the file";
    }
}

// The same refusal in a memory file, with a block behind it: the next read
// goes on with that block, as when the payload was read.
TEST_F(Limits, ReadingGoesOnBehindABlockRefusedByItsHeader) {
    const SampleFile good = MakeSampleFile(kFileKinds[3], {4096, 4096}, 32);
    const Bytes refused = MakeBlock({"XXXX", 0, 0, 1024, 256}, Bytes(1280, 0x5A));
    Bytes bytes = Slice(good.bytes, 0, 44 + good.blocks[0].size());
    bytes.insert(bytes.end(), refused.begin(), refused.end());
    bytes.insert(bytes.end(), good.blocks[1].begin(), good.blocks[1].end());
    SetMemFile(kName, bytes);
    IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
    ASSERT_TRUE(wdf.IsOpen());
    Bytes got;
    ASSERT_EQ(wdf.Read(8192, &got), 4096);
    EXPECT_EQ(got, good.pcm[0]);
    ASSERT_EQ(wdf.Read(8192, &got), 4096);
    EXPECT_EQ(got, good.pcm[1]);
    EXPECT_EQ(wdf.Read(8192, &got), 0);
}

// A file longer than the child's signed positions reach: the child cannot
// name its end, yet seeks work for the blocks within the first 2^31 - 1
// bytes, and the total counts those blocks.
TEST_F(Limits, SeeksInAFilePastTwoGiB) {
    const SampleFile good = MakeSampleFile(kFileKinds[3], {4096, 2000}, 33);
    Bytes prefix = good.bytes;
    const Bytes beyond = MakeBlockHeader({"PACK", 0, 0, 0x9999999Au, 0x26666666u});  // 3 GiB of payload
    prefix.insert(prefix.end(), beyond.begin(), beyond.end());
    const int64_t llSize = static_cast<int64_t>(prefix.size()) + 0xC0000000LL;
    SetSparseFile(kName, prefix, llSize);
    IOProcFile wdf(kName, MMIO_READ, kSparseStorage);
    ASSERT_TRUE(wdf.IsOpen());
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
    EXPECT_EQ(wdf.ChildPosition(), 44);
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), 4096 + 2000) << "the total of the reachable blocks";
    EXPECT_EQ(wdf.ChildPosition(), static_cast<LONG>(good.bytes.size())) << "at the header of the block beyond";
    EXPECT_EQ(wdf.Seek(5000, MMIO_SEEK_SET), 4096);
    Bytes got;
    ASSERT_EQ(wdf.Read(2000, &got), 2000);
    EXPECT_EQ(got, good.pcm[1]);
    EXPECT_EQ(wdf.Seek(-100, MMIO_SEEK_CUR), 4096);
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
    ASSERT_EQ(wdf.Read(4096, &got), 4096);
    EXPECT_EQ(got, good.pcm[0]);
}

}  // namespace
}  // namespace wdftest
