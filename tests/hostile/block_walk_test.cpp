// The block walk against the read path: for every file, the blocks the
// walk judges deliverable, decoded one by one, are exactly what reads
// through the IOProc deliver, in order; and each block's kind is the one
// the read path gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "block_walk.h"
#include "byte_order.h"
#include "hostile_files.h"
#include "ioproc_file.h"
#include "oskernel.h"
#include "test_paths.h"

namespace wdftest {
namespace {

// WalkFile and IOProcFile both open the file under this name, so SetMemFile has to store the bytes
// before either is used.
constexpr char kName[] = "WALK.WDF";

struct Walked {
    std::vector<WdfBlockRecord> blocks;
    // WdfNextBlock answers 1 for a block and 0 at the regular end; another value means the walk
    // failed. It stays 0, with no blocks, when the file does not open or the walk does not begin.
    LONG lEnd = 0;  // what the last WdfNextBlock answered
};

// Opens a handle of its own, so walking does not move the position of the IOProcFile the caller
// reads through.
Walked WalkFile(const MMAUDIOHEADER &format) {
    Walked walked;
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    HMMIO h = mmioOpen(const_cast<char *>(kName), &info, MMIO_READ);
    if (h == nullptr) return walked;
    WdfBlockWalk walk;
    if (WdfBeginBlockWalk(&walk, h, &format) == MMIO_SUCCESS) {
        WdfBlockRecord record;
        while ((walked.lEnd = WdfNextBlock(&walk, &record)) == 1) walked.blocks.push_back(record);
    }
    mmioClose(h, 0);
    return walked;
}

// Every block's PCM by WdfDecodeOneBlock, in file order.
Bytes DecodeEachBlock(const Bytes &file, const Walked &walked, const MMAUDIOHEADER &format) {
    Bytes all;
    for (const WdfBlockRecord &block : walked.blocks) {
        BYTE *pbPcm = nullptr;
        ULONG ulPcm = 0;
        WdfBlockJudgement judgement{};
        // The decoder gets the bytes from the block's start to the end of the file, not just the
        // block's own, and has to find its length from the header. In a file of 5000 bytes, a
        // block at 1100 has 3900 available.
        const uint64_t ullAvailable = file.size() - block.ullOffset;
        const LONG lGot = WdfDecodeOneBlock(file.data() + block.ullOffset, ullAvailable, &format, &pbPcm, &ulPcm,
                                            &judgement);
        EXPECT_EQ(judgement.kind, block.kind) << "block at " << block.ullOffset;
        // A block that does not decode must be recorded as delivering nothing, so its size counts
        // as 0 whatever ulPcm holds.
        EXPECT_EQ(lGot == 1 ? ulPcm : 0u, block.ulDeliveredBytes) << "block at " << block.ullOffset;
        if (lGot == 1 && ulPcm > 0) all.insert(all.end(), pbPcm, pbPcm + ulPcm);
        // Called for each block, decoded or not; pbPcm starts as null, so it is null or what the
        // decoder left there.
        WdfFreeBlockPcm(pbPcm);
    }
    return all;
}

// Reads through the IOProc until the blocks are used up: a read stops at
// each block it cannot deliver, so there are at most as many stops as
// blocks.
Bytes ReadThroughIOProc(IOProcFile &wdf, size_t cBlocks) {
    Bytes all, got;
    // Makes up to cBlocks + 2 reads, 5 for 3 blocks, so the loop ends even if the reads never
    // report an error.
    for (size_t i = 0; i <= cBlocks + 1; ++i) {
        // Only a negative answer ends the reading. A short or empty read does not, as blocks that
        // can be delivered may follow the one it stopped at.
        if (wdf.Read(1 << 16, &got) < 0) break;
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

// Compares three views of one file: the walk's records, each block decoded alone, and the bytes
// read through the IOProc. Files the IOProc refuses to open pass without a check, so a corpus may
// hold them.
void CheckAgainstReadPath(const std::string &label, const Bytes &file) {
    SCOPED_TRACE(label);
    SetMemFile(kName, file);
    IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
    if (!wdf.IsOpen()) return;  // not a WDF file: nothing to walk
    MMAUDIOHEADER format{};
    ASSERT_EQ(wdf.GetHeader(&format), 40);
    const Walked walked = WalkFile(format);
    ASSERT_EQ(walked.lEnd, 0) << "the walk failed";
    uint64_t ullDelivered = 0;
    for (size_t i = 0; i < walked.blocks.size(); ++i) {
        const WdfBlockRecord &block = walked.blocks[i];
        ullDelivered += block.ulDeliveredBytes;
        if (i > 0) {
            // Blocks lie end to end: each begins where the one before it stops, so no byte between
            // them is skipped or counted twice.
            EXPECT_EQ(block.ullOffset, walked.blocks[i - 1].ullOffset + walked.blocks[i - 1].ullBytesInFile);
        }
        // Nothing can follow a cut-short block, since the place of the next one would lie past the
        // end of the file.
        if (block.kind == WDF_KIND_TRUNCATED) {
            EXPECT_EQ(i + 1, walked.blocks.size()) << "a truncated block ends the walk";
        }
    }
    const Bytes read = ReadThroughIOProc(wdf, walked.blocks.size());
    EXPECT_EQ(read.size(), ullDelivered) << "the walk's count of delivered bytes";
    EXPECT_EQ(DecodeEachBlock(file, walked, format), read) << "the blocks decoded one by one";
}

TEST(BlockWalk, AgreesWithTheReadPathOnTheCorpora) {
    const std::filesystem::path root(WDF_SOURCE_DIR);
    size_t cFiles = 0;
    for (const char *dir : {"fuzz/corpus/fuzz_ioproc", "fuzz/corpus/fuzz_tool", "tests/regressions/fuzz_ioproc"}) {
        for (const auto &entry : std::filesystem::directory_iterator(root / dir)) {
            CheckAgainstReadPath(entry.path().filename().string(), ReadHostFile(entry.path().string()));
            ++cFiles;
        }
    }
    // Guards against corpus directories that are nearly empty, where the loop would pass having
    // checked almost nothing. Files that are not WDF count too.
    EXPECT_GT(cFiles, 20u);
}

TEST(BlockWalk, KindsOfBlocks) {
    const SampleFile stereo = MakeSampleFile(kFileKinds[3], {4096, 1000}, 41);
    const SampleFile pac2 = MakeSampleFile(kFileKinds[5], {4096}, 42);
    const SampleFile mono8 = MakeSampleFile(kFileKinds[0], {1000}, 43);
    // Appends one block to a copy of a good file, so the base file's blocks come first in the
    // expected kinds and the odd one is last.
    const auto withBlock = [](const SampleFile &base, const Bytes &block) {
        Bytes bytes = base.bytes;
        bytes.insert(bytes.end(), block.begin(), block.end());
        return bytes;
    };
    // The verdict is checked for the last block only, the one each row is about. Truncated blocks
    // are expected with WDF_BLOCK_DECODES, so the verdict alone does not tell whether a block is
    // delivered; the kind does.
    struct Row {
        const char *name;
        Bytes file;
        std::vector<WdfBlockKind> kinds;
        WdfBlockVerdict lastVerdict;
    } rows[] = {
        {"16-bit PACK", stereo.bytes, {WDF_KIND_PACK16, WDF_KIND_PACK16}, WDF_BLOCK_DECODES},
        {"16-bit PAC2", pac2.bytes, {WDF_KIND_PAC2}, WDF_BLOCK_DECODES},
        {"8-bit PACK", mono8.bytes, {WDF_KIND_PACK8}, WDF_BLOCK_DECODES},
        {"empty block", withBlock(stereo, MakeBlockHeader({"PACK", 0, 0, 0, 0})),
         {WDF_KIND_PACK16, WDF_KIND_PACK16, WDF_KIND_EMPTY}, WDF_BLOCK_DECODES},
        {"unknown marker", withBlock(stereo, MakeBlock({"XXXX", 0, 0, 4, 1}, Bytes(5, 0))),
         {WDF_KIND_PACK16, WDF_KIND_PACK16, WDF_KIND_REJECTED}, WDF_BLOCK_BAD_MARKER},
        {"PAC2 in an 8-bit file", withBlock(mono8, MakeBlock({"PAC2", 0, 0, 4, 0}, Bytes(4, 0))),
         {WDF_KIND_PACK8, WDF_KIND_REJECTED}, WDF_BLOCK_BAD_MARKER},
        {"payload short of its codes", withBlock(stereo, MakeBlock({"PACK", 0, 0, 8, 0}, Bytes(8, 0))),
         {WDF_KIND_PACK16, WDF_KIND_PACK16, WDF_KIND_REJECTED}, WDF_BLOCK_SHORT_PAYLOAD},
        {"decoded size past 32 bits", withBlock(stereo, MakeBlockHeader({"PACK", 0, 0, 0x40000000u, 0})),
         {WDF_KIND_PACK16, WDF_KIND_PACK16, WDF_KIND_TRUNCATED}, WDF_BLOCK_DECODES},
        {"cut-short payload", Bytes(stereo.bytes.begin(), stereo.bytes.end() - 3),
         {WDF_KIND_PACK16, WDF_KIND_TRUNCATED}, WDF_BLOCK_DECODES},
        {"partial header", withBlock(stereo, Bytes{'P', 'A', 'C'}),
         {WDF_KIND_PACK16, WDF_KIND_PACK16, WDF_KIND_TRUNCATED}, WDF_BLOCK_DECODES},
    };
    for (const Row &row : rows) {
        CheckAgainstReadPath(row.name, row.file);
        SCOPED_TRACE(row.name);
        // Stores the row's file again and walks it once more, this time to compare the kinds with
        // the ones listed.
        SetMemFile(kName, row.file);
        IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
        ASSERT_TRUE(wdf.IsOpen());
        MMAUDIOHEADER format{};
        ASSERT_EQ(wdf.GetHeader(&format), 40);
        const Walked walked = WalkFile(format);
        std::vector<WdfBlockKind> kinds;
        for (const WdfBlockRecord &block : walked.blocks) kinds.push_back(block.kind);
        EXPECT_EQ(kinds, row.kinds);
        ASSERT_FALSE(walked.blocks.empty());
        EXPECT_EQ(walked.blocks.back().verdict, row.lastVerdict);
    }
    // A stream of three channels: every block is refused for its channels.
    Bytes three = stereo.bytes;
    // Offset 22 of the header holds the channel count. The blocks stay as they were, so only the
    // format makes them undeliverable.
    WdfPutLe16(three.data() + 22, 3);
    CheckAgainstReadPath("three channels", three);

    // Judged from the header alone: no payload needs to be at hand.
    MMAUDIOHEADER format{};
    format.mmXWAVHeader.WAVEHeader.usBitsPerSample = 16;
    format.mmXWAVHeader.WAVEHeader.usChannels = 2;
    // 0x40000000 codes at 4 bytes each decode to 0x100000000 bytes, one more than 32 bits can
    // count. Only the header exists here, so the judgement has to come without touching a payload.
    const Bytes huge = MakeBlockHeader({"PACK", 0, 0, 0x40000000u, 0x10000000u});
    EXPECT_EQ(WdfJudgeBlock(huge.data(), &format).verdict, WDF_BLOCK_TOO_LARGE);
    format.mmXWAVHeader.WAVEHeader.usChannels = 3;
    const WdfBlockJudgement three3 = WdfJudgeBlock(stereo.blocks[0].data(), &format);
    EXPECT_EQ(three3.kind, WDF_KIND_REJECTED);
    EXPECT_EQ(three3.verdict, WDF_BLOCK_BAD_CHANNELS);
}

// The gap a skipped block leaves: its size by the header, but never more
// than the payload bytes present could decode to, in whole frames.
TEST(BlockWalk, GapOfASkippedBlockIsBoundedByItsBytes) {
    // In the 16-bit PACK rows, 5 payload bytes hold 4 codes and each code decodes to 4 bytes. Thus
    // 10 bytes bound the gap to 8 codes or 32 bytes, however many are claimed, and 5 bytes hold 4
    // codes, giving 16 and not the 20 that 5 codes would. In the 8-bit rows a byte decodes to two,
    // so 7 give 14.
    struct Row {
        const char *name;
        BlockFields fields;
        uint64_t payloadInFile;
        uint16_t channels, bits;
        uint64_t gap;
    } rows[] = {
        {"as claimed", {"XXXX", 0, 0, 1000, 250}, 1250, 2, 16, 4000},
        {"claim past the bytes, PACK", {"PACK", 0, 0, 0x40000000u, 0}, 10, 2, 16, 32},
        {"claim past the bytes, PAC2", {"PAC2", 0, 0, 0x40000000u, 0}, 10, 1, 16, 64},
        {"claim past the bytes, 8-bit", {"PACK", 0, 0, 0xFFFFFFF0u, 0}, 7, 2, 8, 14},
        {"whole frames only", {"XXXX", 0, 0, 3, 0}, 3, 2, 8, 6},
        {"odd frame", {"PACK", 0, 0, 5, 0}, 5, 1, 16, 16},
        {"no payload present", {"PACK", 0, 0, 400, 100}, 0, 2, 16, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        MMAUDIOHEADER format{};
        format.mmXWAVHeader.WAVEHeader.usChannels = row.channels;
        format.mmXWAVHeader.WAVEHeader.usBitsPerSample = row.bits;
        const Bytes header = MakeBlockHeader(row.fields);
        EXPECT_EQ(WdfBlockGapBytes(header.data(), row.payloadInFile, &format), row.gap);
    }
    // In a walk: a rejected block and a cut-short one carry their gaps, the
    // blocks that decode none.
    const SampleFile stereo = MakeSampleFile(kFileKinds[3], {4096, 1000}, 44);
    Bytes bytes = stereo.bytes;
    const Bytes rejected = MakeBlock({"XXXX", 0, 0, 1024, 256}, Bytes(1280, 0));
    bytes.insert(bytes.end(), rejected.begin(), rejected.end());
    // The header announces 800 + 200 = 1000 payload bytes but only 500 follow, so the file ends
    // inside this block.
    const Bytes cut = MakeBlockHeader({"PACK", 0, 0, 800, 200});
    bytes.insert(bytes.end(), cut.begin(), cut.end());
    bytes.insert(bytes.end(), 500, 0);
    SetMemFile(kName, bytes);
    IOProcFile wdf(kName, MMIO_READ, FOURCC_MEM);
    ASSERT_TRUE(wdf.IsOpen());
    MMAUDIOHEADER format{};
    ASSERT_EQ(wdf.GetHeader(&format), 40);
    const Walked walked = WalkFile(format);
    // Two blocks from the sample, the rejected one and the cut-short one; the indexes below rely
    // on this count.
    ASSERT_EQ(walked.blocks.size(), 4u);
    EXPECT_EQ(walked.blocks[0].ullGapBytes, 0u);
    // The rejected block has its whole payload, so the claim stands: 1024 codes of 4 bytes are
    // 4096.
    EXPECT_EQ(walked.blocks[2].ullGapBytes, 4096u);
    EXPECT_EQ(walked.blocks[3].kind, WDF_KIND_TRUNCATED);
    // Half of the claimed 800 codes are present, and 400 codes of 4 bytes make 1600.
    EXPECT_EQ(walked.blocks[3].ullGapBytes, 1600u) << "500 payload bytes hold 400 codes";
}

}  // namespace
}  // namespace wdftest
