// The write path: one "PACK" block per write, the bytes the child accepted,
// appending behind the last byte whatever reads and seeks did, the header's
// place, and children that fail or accept only part of a block.
#include <gtest/gtest.h>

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

// Opens name for recording and sets a header of the given format.
void StartRecording(IOProcFile &wdf, uint16_t channels, uint16_t bits) {
    ASSERT_TRUE(wdf.IsOpen());
    ASSERT_EQ(wdf.SetHeader(StreamHeader(channels, bits, 44100)), 40);
}

Bytes DataBehindHeader(const Bytes &file) { return Slice(file, 44, file.size() - 44); }

class WritePathTest : public ::testing::Test {
protected:
    void SetUp() override { InstallFaultStorage(); }
};

TEST_F(WritePathTest, EachWriteBecomesOneBlockOfTheStandardEncoder) {
    struct Row {
        const char *name;
        uint16_t bits, channels;
        size_t bytes;
        LONG expected;
    } rows[] = {
        {"16-bit stereo 4096", 16, 2, 4096, 1296}, {"16-bit mono 4096", 16, 1, 4096, 1296},
        {"8-bit stereo 4096", 8, 2, 4096, 2064},   {"8-bit mono 13", 8, 1, 13, 20},
        {"16-bit 4100 bytes", 16, 2, 4100, 1296},  {"16-bit 10 bytes", 16, 2, 10, 16},
        {"nothing to write", 16, 2, 0, 0},         {"12 bits per sample", 12, 2, 4096, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedMemFile file("f");
        LiveMemoryCheck memory;
        const Bytes pcm = MakePcm(row.bits == 16 ? 16 : 8, row.channels, row.bytes, 5);
        {
            IOProcFile wdf(file.Name(), MMIO_CREATE | MMIO_WRITE);
            StartRecording(wdf, row.channels, row.bits);
            EXPECT_EQ(wdf.Write(pcm), row.expected);
        }
        memory.Expect("after close");
        const Bytes written = DataBehindHeader(file.Get());
        if (row.expected > 0) {
            EXPECT_EQ(ToHex(written), ToHex(EncodeBlock(pcm, row.channels, row.bits)));
        } else {
            EXPECT_TRUE(written.empty());
        }
        EXPECT_EQ(GetLe32At(file.Get(), 40), static_cast<uint32_t>(row.expected)) << "data size";
    }
}

TEST_F(WritePathTest, NullBufferWritesNothing) {
    ScopedMemFile file("f");
    IOProcFile wdf(file.Name(), MMIO_CREATE | MMIO_WRITE);
    StartRecording(wdf, 2, 16);
    EXPECT_EQ(WdfWriteFile(wdf.Info(), 0, 4096), 0);
    EXPECT_EQ(file.Get().size(), 44u);
    EXPECT_EQ(wdf.Close(), 0);
    EXPECT_EQ(GetLe32At(file.Get(), 40), 0u) << "data size";
}

TEST_F(WritePathTest, CloseRecordsTheBytesOfEveryBlock) {
    ScopedMemFile file("f");
    const EncodedStream stream = MakeEncodedStream(2, 16, {4096, 4096, 2048}, 11);
    {
        IOProcFile wdf(file.Name(), MMIO_CREATE | MMIO_WRITE);
        StartRecording(wdf, 2, 16);
        const LONG expected[] = {1296, 1296, 656};
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(wdf.Write(stream.pcm[i]), expected[i]) << "write " << i;
    }
    const Bytes recorded = file.Get();
    EXPECT_EQ(ToHex(Slice(recorded, 0, 44)), ToHex(MakeFileHeader(2, 44100, 16, 3248)))
        << "data size 3248, RIFF size 3284, format tag 761";
    EXPECT_EQ(recorded, stream.File());
}

TEST_F(WritePathTest, ChildRefusingEveryWriteRecordsNothing) {
    ScopedMemFile file("f");
    {
        IOProcFile wdf(file.Name(), MMIO_CREATE | MMIO_WRITE, kFaultStorage);
        StartRecording(wdf, 2, 16);
        FaultPlanGuard guard({1, FaultPlan::Kind::FailEveryWrite, MMIOM_WRITE});
        const Bytes pcm = MakePcm(16, 2, 4096, 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(wdf.Write(pcm), MMIO_ERROR) << "write " << i;
        EXPECT_EQ(wdf.Close(), MMIO_ERROR) << "the header rewrite was refused too";
    }
    const Bytes recorded = file.Get();
    ASSERT_EQ(recorded.size(), 44u);
    EXPECT_EQ(GetLe32At(recorded, 40), 0u) << "data size";
}

// A child that accepted only part of a block leaves an incomplete block at
// the end of the file: later writes are refused, close records the bytes
// that were written, and reading drops the incomplete block.
TEST_F(WritePathTest, PartlyWrittenBlockEndsTheRecording) {
    ScopedMemFile file("f");
    const EncodedStream stream = MakeEncodedStream(2, 16, {4096, 4096, 4096}, 21);
    {
        IOProcFile wdf(file.Name(), MMIO_CREATE | MMIO_WRITE, kFaultStorage);
        StartRecording(wdf, 2, 16);
        FaultPlanGuard guard({2, FaultPlan::Kind::ShortWrite, MMIOM_WRITE});
        EXPECT_EQ(wdf.Write(stream.pcm[0]), 1296);
        EXPECT_EQ(wdf.Write(stream.pcm[1]), 648) << "the child took half";
        EXPECT_EQ(wdf.Write(stream.pcm[2]), MMIO_ERROR) << "nothing goes behind an incomplete block";
    }
    const Bytes recorded = file.Get();
    EXPECT_EQ(GetLe32At(recorded, 40), 1296u + 648u) << "data size";
    EXPECT_EQ(DataBehindHeader(recorded), Concat({stream.blocks[0], Slice(stream.blocks[1], 0, 648)}));
    IOProcFile player(file.Name(), MMIO_READ);
    ASSERT_TRUE(player.IsOpen());
    EXPECT_EQ(player.ReadAll(4096), stream.decoded[0]);
}

TEST_F(WritePathTest, FileNotOpenedForWritingTakesNoBlocks) {
    const EncodedStream stream = MakeEncodedStream(2, 16, {4096, 4096}, 31);
    for (ULONG ulFlags : {static_cast<ULONG>(MMIO_READ), 0u}) {
        SCOPED_TRACE("flags " + std::to_string(ulFlags));
        ScopedMemFile file("f", stream.File());
        IOProcFile wdf(file.Name(), ulFlags);
        ASSERT_TRUE(wdf.IsOpen());
        // A format for the encoder (a file opened without MMIO_READ has read
        // none); the child refuses to write the header.
        ASSERT_EQ(wdf.SetHeader(StreamHeader(2, 16, 44100)), 40);
        if (ulFlags == MMIO_READ) {
            Bytes got;
            ASSERT_EQ(wdf.Read(1000, &got), 1000);
        }
        const LONG lBefore = wdf.ChildPosition();
        EXPECT_EQ(wdf.Write(stream.pcm[0]), MMIO_ERROR);
        EXPECT_EQ(wdf.ChildPosition(), lBefore) << "the child is not moved";
        EXPECT_EQ(file.Get(), stream.File());
    }
}

// Until a header has been set under MMIO_WRITE the file holds nothing, and
// the first 44 bytes belong to the header: no block may land there, also
// when the audio header already has a format (set header was answered, but
// the child failed to write the file header).
TEST_F(WritePathTest, NoBlockLandsInTheHeadersPlace) {
    const Bytes pcm = MakePcm(16, 2, 4096, 41);
    const auto setHeaderTheChildFailsToWrite = [](IOProcFile &wdf) {
        FaultPlanGuard guard({1, FaultPlan::Kind::FailEveryWrite, MMIOM_WRITE});
        ASSERT_EQ(wdf.SetHeader(StreamHeader(2, 16, 44100)), 40);
        ASSERT_TRUE(FaultTriggered());
    };
    {
        ScopedMemFile file("f");
        IOProcFile wdf(file.Name(), MMIO_CREATE | MMIO_WRITE, kFaultStorage);
        ASSERT_TRUE(wdf.IsOpen());
        EXPECT_EQ(wdf.Write(pcm), 0) << "no format yet";
        setHeaderTheChildFailsToWrite(wdf);
        EXPECT_EQ(wdf.Write(pcm), 0) << "a format, but no header on disk";
        EXPECT_TRUE(file.Get().empty());
        ASSERT_EQ(wdf.SetHeader(StreamHeader(2, 16, 44100)), 40);
        EXPECT_EQ(wdf.Write(pcm), 1296);
        EXPECT_EQ(wdf.Close(), 0);
        EXPECT_EQ(file.Get(), MakeWdfFile(2, 44100, 16, {EncodeBlock(pcm, 2, 16)}));
    }
    {
        // An existing file shorter than a header, opened for writing only.
        const Bytes stub = FromHex("00 11 22 33 44 55 66 77 88 99");
        ScopedMemFile file("stub", stub);
        IOProcFile wdf(file.Name(), MMIO_WRITE, kFaultStorage);
        ASSERT_TRUE(wdf.IsOpen());
        setHeaderTheChildFailsToWrite(wdf);
        EXPECT_EQ(wdf.Write(pcm), 0);
        EXPECT_EQ(file.Get(), stub);
    }
}

// Reads and seeks move the child inside the block sequence; writes still
// go behind the last byte. The index built before the writes takes in the
// blocks they append.
TEST_F(WritePathTest, ReadWriteFileAppendsBehindItsLastBlock) {
    const EncodedStream old = MakeEncodedStream(2, 16, {4096, 4096, 4096}, 51);
    const EncodedStream added = MakeEncodedStream(2, 16, {4096, 2048}, 61);
    ScopedMemFile file("f", old.File());
    {
        IOProcFile wdf(file.Name(), MMIO_READWRITE);
        ASSERT_TRUE(wdf.IsOpen());
        ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_END), 12288);
        ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
        Bytes got;
        ASSERT_EQ(wdf.Read(5000, &got), 5000);
        EXPECT_EQ(wdf.Write(added.pcm[0]), 1296);
        EXPECT_TRUE(wdf.PositionIs(5000)) << "writing leaves the read position alone";
        ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_SET), 0);
        EXPECT_EQ(wdf.Write(added.pcm[1]), 656);
        EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), 12288 + 4096 + 2048) << "the index covers the appended blocks";
        EXPECT_EQ(wdf.Seek(12288 + 100, MMIO_SEEK_SET), 12288) << "an appended block is a seek target";
        EXPECT_EQ(wdf.ReadAll(4096), added.AllDecoded());
        EXPECT_EQ(wdf.Seek(5000, MMIO_SEEK_SET), 4096) << "seeks inside the old blocks answer as before";
    }
    const Bytes recorded = file.Get();
    std::vector<Bytes> all = old.blocks;
    all.insert(all.end(), added.blocks.begin(), added.blocks.end());
    EXPECT_EQ(recorded, MakeWdfFile(2, 44100, 16, all)) << "old blocks intact, new ones behind, data size of all";
    IOProcFile player(file.Name(), MMIO_READ);
    ASSERT_TRUE(player.IsOpen());
    EXPECT_EQ(player.ReadAll(4096), Concat({old.AllDecoded(), added.AllDecoded()}));
}

// A file opened for reading and writing whose blocks end in a partial
// block header or a block cut short by the end of the file: a block
// appended behind either could never be read back (behind a cut-short
// block it would complete that block's payload and decode as noise), so
// writes are refused and the file stays as it was. Opened for writing
// alone the file cannot be read, and is appended to as it stands.
TEST_F(WritePathTest, NoAppendBehindABrokenLastBlock) {
    const EncodedStream old = MakeEncodedStream(2, 16, {4096, 4096}, 81);
    const EncodedStream added = MakeEncodedStream(2, 16, {4096}, 82);
    const Bytes whole = old.File();
    struct Row {
        const char *name;
        Bytes file;
        ULONG ulFlags;
        LONG lWrite;  // what the write answers
    };
    const Bytes cutBlock = Bytes(whole.begin(), whole.end() - 7);
    Bytes partialHeader = whole;
    partialHeader.insert(partialHeader.end(), {'P', 'A', 'C', 'K', 1});
    const LONG lBlock = static_cast<LONG>(added.blocks[0].size());
    const Row rows[] = {
        {"whole blocks", whole, MMIO_READWRITE, lBlock},
        {"cut-short last block", cutBlock, MMIO_READWRITE, MMIO_ERROR},
        {"partial block header", partialHeader, MMIO_READWRITE, MMIO_ERROR},
        {"partial block header, read and write flags", partialHeader, MMIO_READ | MMIO_WRITE, MMIO_ERROR},
        {"cut-short last block, write alone", cutBlock, MMIO_WRITE, lBlock},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedMemFile file("f", row.file);
        {
            IOProcFile wdf(file.Name(), row.ulFlags);
            ASSERT_TRUE(wdf.IsOpen());
            if ((row.ulFlags & (MMIO_READ | MMIO_READWRITE)) == 0) {
                // Opened for writing alone, the file gave no format.
                ASSERT_EQ(wdf.SetHeader(StreamHeader(2, 16, 44100)), 40);
            }
            EXPECT_EQ(wdf.Write(added.pcm[0]), row.lWrite);
            EXPECT_EQ(wdf.Write(added.pcm[0]), row.lWrite) << "the second write";
        }
        Bytes expected = row.file;
        if (row.lWrite > 0) {
            for (int i = 0; i < 2; ++i) expected.insert(expected.end(), added.blocks[0].begin(), added.blocks[0].end());
            PutLe32At(expected, 4, static_cast<uint32_t>(expected.size() - 8));
            PutLe32At(expected, 40, static_cast<uint32_t>(expected.size() - 44));
        }
        EXPECT_EQ(file.Get(), expected);
    }
}

// Reads, a write, then reads again: the child goes back where the read
// path left it, so the reads go on where they were, through the old
// blocks and on into the appended one; the position is the read position
// throughout. A header set between two reads moves the child just as much.
TEST_F(WritePathTest, ReadsGoOnAfterAWriteOrSetHeader) {
    const EncodedStream old = MakeEncodedStream(2, 16, {4096, 4096, 4096, 4096}, 91);
    const EncodedStream added = MakeEncodedStream(2, 16, {4096}, 92);
    for (const bool fSetHeader : {false, true}) {
        SCOPED_TRACE(fSetHeader ? "set header" : "write");
        ScopedMemFile file("f", old.File());
        IOProcFile wdf(file.Name(), MMIO_READWRITE);
        ASSERT_TRUE(wdf.IsOpen());
        Bytes got;
        ASSERT_EQ(wdf.Read(1000, &got), 1000);
        Bytes all = got;
        if (fSetHeader) {
            ASSERT_EQ(wdf.SetHeader(StreamHeader(2, 16, 44100)), 40);
        } else {
            ASSERT_EQ(wdf.Write(added.pcm[0]), static_cast<LONG>(added.blocks[0].size()));
        }
        const Bytes rest = wdf.ReadAll(4096);
        all.insert(all.end(), rest.begin(), rest.end());
        const Bytes expected = fSetHeader ? old.AllDecoded() : Concat({old.AllDecoded(), added.AllDecoded()});
        EXPECT_EQ(all, expected);
        EXPECT_TRUE(wdf.PositionIs(static_cast<ULONG>(expected.size())));
    }
}

// An index built before writes takes in every block they append: the total
// and seeks cover them, and a seek after the appends reads on to the end.
TEST_F(WritePathTest, IndexBuiltBeforeWritesCoversTheirBlocks) {
    const EncodedStream old = MakeEncodedStream(1, 8, {4096, 4096, 4096, 4096}, 93);
    const EncodedStream added = MakeEncodedStream(1, 8, {4096, 1000}, 94);
    ScopedMemFile file("f", old.File());
    IOProcFile wdf(file.Name(), MMIO_READWRITE);
    ASSERT_TRUE(wdf.IsOpen());
    ASSERT_EQ(wdf.Seek(0, MMIO_SEEK_END), 16384);
    for (const Bytes &pcm : added.pcm) ASSERT_GT(wdf.Write(pcm), 0);
    const Bytes all = Concat({old.AllDecoded(), added.AllDecoded()});
    EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_END), static_cast<LONG>(all.size()));
    for (const ULONG ulStart : {0u, 4096u, 8192u, 12288u, 16384u, 20480u}) {
        SCOPED_TRACE("block at " + std::to_string(ulStart));
        ASSERT_EQ(wdf.Seek(static_cast<LONG>(ulStart + 10), MMIO_SEEK_SET), static_cast<LONG>(ulStart));
        EXPECT_EQ(wdf.ReadAll(4096), Bytes(all.begin() + ulStart, all.end()));
    }
}

// A seek while recording must not send the next block over block 0.
TEST_F(WritePathTest, SeekWhileRecordingDoesNotMoveWhereBlocksGo) {
    const EncodedStream stream = MakeEncodedStream(1, 8, {4096, 4096, 4096, 4096}, 71);
    struct Row {
        const char *name;
        ULONG ulFlags;
        LONG lSeek;  // what a seek to 0 answers
    } rows[] = {
        {"read and write", MMIO_CREATE | MMIO_READWRITE, 0},
        {"write only: the file cannot be walked", MMIO_CREATE | MMIO_WRITE, MMIO_ERROR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedMemFile file("f");
        {
            IOProcFile wdf(file.Name(), row.ulFlags);
            StartRecording(wdf, 1, 8);
            EXPECT_EQ(wdf.Write(stream.pcm[0]), 2064);
            EXPECT_EQ(wdf.Write(stream.pcm[1]), 2064);
            EXPECT_EQ(wdf.Seek(0, MMIO_SEEK_SET), row.lSeek);
            EXPECT_EQ(wdf.Write(stream.pcm[2]), 2064);
            EXPECT_EQ(wdf.Seek(100, MMIO_SEEK_SET), row.lSeek);
            EXPECT_EQ(wdf.Write(stream.pcm[3]), 2064);
        }
        EXPECT_EQ(file.Get(), stream.File());
    }
}

TEST_F(WritePathTest, EncoderLevelComesFromTheOpen) {
    const Bytes pcm = MakePcm(16, 2, 8192, 81);
    for (ULONG ulLevel = 0; ulLevel <= WDF_ENCODER_MAX_LEVEL; ++ulLevel) {
        SCOPED_TRACE("level " + std::to_string(ulLevel));
        ScopedMemFile file("f");
        {
            IOProcFile wdf(file.Name(), MMIO_CREATE | MMIO_WRITE, FOURCC_MEM, ulLevel);
            StartRecording(wdf, 2, 16);
            EXPECT_EQ(wdf.Write(pcm), 2576);
        }
        const Bytes expected = EncodeBlockAtLevel(pcm, StreamHeader(2, 16, 44100), ulLevel);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ToHex(DataBehindHeader(file.Get())), ToHex(expected));
    }
}

TEST_F(WritePathTest, MissingFileStateWritesNothing) {
    const Bytes pcm = MakePcm(16, 2, 4096, 91);
    const auto pPcm = reinterpret_cast<intptr_t>(pcm.data());
    EXPECT_EQ(WdfWriteFile(nullptr, pPcm, 4096), 0);
    MMIOINFO noRecord{};
    noRecord.ulFlags = MMIO_WRITE;
    EXPECT_EQ(WdfWriteFile(&noRecord, pPcm, 4096), 0);
    IOProcFile noChild("container-no-such-memory-file", MMIO_WRITE);
    ASSERT_TRUE(noChild.IsOpen());
    ASSERT_FALSE(noChild.HasChild());
    EXPECT_EQ(noChild.SetHeader(StreamHeader(2, 16, 44100)), 0) << "no child to take a header";
    EXPECT_EQ(noChild.Write(pcm), 0);
    EXPECT_EQ(noChild.Close(), 0);
    EXPECT_LT(mmioMemFileGet("container-no-such-memory-file", nullptr, 0), 0) << "a file was made";
}

}  // namespace
}  // namespace wdftest
