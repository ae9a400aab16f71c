// Open and close through MMIOENTRY: header checks, the derived audio header,
// open modes, delete requests, storage-system choice and header rewrites.
#include "ioproc_fixture.h"

#include "byte_order.h"

namespace wdftest {
namespace {

using OpenClose = IoprocTest;

// Sends open, header, write and close messages to MMIOENTRY over a recording storage system, then
// compares the replies, the MMIOINFO fields, the stored bytes and the calls that reached the child
// file. An open that keeps a record puts it in pExtraInfoStruct, and the close releases it and
// clears the field. Every test also ends with the fixture's count of live memory objects, so a
// failed open that kept memory shows up there. This first test checks the PCM header that a read
// open derives from the file's own.
TEST_F(OpenClose, ReadOpenDerivesTheApplicationsHeader) {
    struct Row {
        const char *name;
        Bytes file;  // the header of its format and data size
        USHORT channels;
        ULONG rate;
        USHORT bits;
        // The expected estimate of the decoded length. 8-bit data counts double, 1000 giving 2000;
        // 16-bit data counts 16/5, 1000 giving 3200.
        ULONG lengthBytes;
    };
    // The large sizes test the arithmetic. 0x10000000 * 16 is 2^32, which would wrap to 0 in 32
    // bits, yet the result must be 2^32 / 5 = 858993459. 0x50000000 * 16 / 5 is 2^32 itself and no
    // longer fits, so the length is held at 0xFFFFFFFE. 0x7FFFFFFF * 2 reaches that same value
    // without being cut.
    const Row rows[] = {
        {"zero fields take defaults", MakeFileHeader(0, 0, 0, 0), 1, 11025, 16, 0},
        {"8-bit estimate is twice the data", MakeFileHeader(1, 22050, 8, 1000), 1, 22050, 8, 2000},
        {"16-bit estimate is 16/5 of the data", MakeFileHeader(2, 44100, 16, 1000), 2, 44100, 16, 3200},
        {"16-bit estimate of 2^28 bytes does not wrap", MakeFileHeader(2, 44100, 16, 0x10000000), 2, 44100, 16, 858993459},
        {"16-bit estimate just below 2^28 bytes", MakeFileHeader(2, 44100, 16, 0x0FFFFFFF), 2, 44100, 16, 858993456},
        {"16-bit estimate too large for 32 bits", MakeFileHeader(2, 44100, 16, 0x50000000), 2, 44100, 16, 0xFFFFFFFE},
        {"8-bit estimate too large for 32 bits", MakeFileHeader(1, 22050, 8, 0x80000000), 1, 22050, 8, 0xFFFFFFFE},
        {"8-bit estimate at the largest length", MakeFileHeader(1, 22050, 8, 0x7FFFFFFF), 1, 22050, 8, 0xFFFFFFFE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetRecordedFile("f.wdf", row.file);
        MMIOINFO info = Info(MMIO_READ);
        ASSERT_EQ(Open(&info, "f.wdf"), 0);
        // If get header fails, Header returns 0xEE bytes, so the checks below fail rather than
        // read leftovers.
        const MMAUDIOHEADER h = Header(&info);
        const WAVE_HEADER &w = h.mmXWAVHeader.WAVEHeader;
        EXPECT_EQ(w.usFormatTag, 1);  // applications see PCM
        EXPECT_EQ(w.usChannels, row.channels);
        EXPECT_EQ(w.ulSamplesPerSec, row.rate);
        EXPECT_EQ(w.usBitsPerSample, row.bits);
        // One sample for every channel, in bytes: 2 channels of 16 bits give 4, and the defaults
        // of 1 channel and 16 bits give 2.
        EXPECT_EQ(w.usBlockAlign, row.channels * row.bits / 8);
        EXPECT_EQ(h.ulHeaderLength, 40u);
        EXPECT_EQ(h.ulContentType, 2u);
        EXPECT_EQ(h.ulMediaType, 2u);
        EXPECT_EQ(h.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, row.lengthBytes);
        EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
        EXPECT_EQ(info.pExtraInfoStruct, nullptr);
        // The file keeps its own tag.
        EXPECT_EQ(WdfGetLe16(GetRecordedFile("f.wdf").data() + 20), WDF_FORMAT_TAG);
    }
}

TEST_F(OpenClose, HeaderCheckDecidesReadAndReadWriteOpens) {
    const std::vector<uint8_t> good = MakeFileHeader(2, 44100, 16, 0);
    // Lays text over a copy of the valid header without its closing NUL, so a row differs from a
    // good file in one field only.
    auto with = [&](size_t offset, const char *text) {
        std::vector<uint8_t> bytes = good;
        for (size_t i = 0; text[i] != 0 && offset + i < bytes.size(); ++i) bytes[offset + i] = static_cast<uint8_t>(text[i]);
        return bytes;
    };
    // Stores the value low byte first: 0xDEADBEEF at offset 4 becomes EF BE AD DE.
    auto withWord = [&](size_t offset, uint32_t value, size_t width) {
        std::vector<uint8_t> bytes = good;
        for (size_t i = 0; i < width && offset + i < bytes.size(); ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        return bytes;
    };
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        bool valid;
    };
    const std::vector<uint8_t> tag1 = withWord(20, 1, 2);
    std::vector<uint8_t> oddSizes = withWord(4, 0xDEADBEEF, 4);
    // 18 as the format length, and 0xE240 as the data size although no data follows. Neither may
    // make the header invalid.
    oddSizes[16] = 18;
    oddSizes[40] = 0x40;
    oddSizes[41] = 0xE2;
    const Row rows[] = {
        {"valid header", good, true},
        {"RIFF and format sizes are not examined", oddSizes, true},
        {"form type WAVE", with(8, "WAVE"), false},
        {"format tag 1", tag1, false},
        {"no RIFF", with(0, "RIFX"), false},
        {"no fmt chunk at 12", with(12, "fmt_"), false},
        {"no data chunk at 36", with(36, "LIST"), false},
        {"43 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
        {"empty file", {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetRecordedFile("f.wdf", row.bytes);
        MMIOINFO readInfo = Info(MMIO_READ);
        EXPECT_EQ(Open(&readInfo, "f.wdf"), row.valid ? 0 : -1);
        if (row.valid) {
            EXPECT_EQ(Send(&readInfo, MMIOM_CLOSE), 0);
        } else {
            EXPECT_EQ(readInfo.pExtraInfoStruct, nullptr);
            // A refused header sets no error code, unlike a failed delete, which reports
            // WDF_ERR_DELETE_FAILED.
            EXPECT_EQ(readInfo.ulErrorRet, 0u);
        }
        // MMIO_READ decides failure even with MMIO_READWRITE.
        MMIOINFO bothInfo = Info(MMIO_READ | MMIO_READWRITE);
        EXPECT_EQ(Open(&bothInfo, "f.wdf"), row.valid ? 0 : -1);
        if (row.valid) Send(&bothInfo, MMIOM_CLOSE);

        // Without MMIO_READ a bad header does not fail the open.
        MMIOINFO rwInfo = Info(MMIO_READWRITE);
        ASSERT_EQ(Open(&rwInfo, "f.wdf"), 0);
        if (!row.valid) {
            // The record then holds an all-zero audio header, and get header still succeeds; a
            // failure would give 0xEE bytes here, not zeros.
            const MMAUDIOHEADER zero{};
            const MMAUDIOHEADER h = Header(&rwInfo);
            EXPECT_EQ(std::memcmp(&h, &zero, sizeof zero), 0);
        }
        EXPECT_EQ(Send(&rwInfo, MMIOM_CLOSE), 0);
        // Nothing was set or written: the stored bytes survive.
        EXPECT_EQ(GetRecordedFile("f.wdf"), row.bytes);
        // The opens that failed are counted too: each must have closed the child it had opened.
        EXPECT_EQ(CountRecordedCalls(MMIOM_OPEN), CountRecordedCalls(MMIOM_CLOSE));
    }
}

TEST_F(OpenClose, ChildStandsBehindTheHeaderAfterAReadOpen) {
    SetRecordedFile("f.wdf", Concat({MakeFileHeader(1, 8000, 8, 4), {1, 2, 3, 4}}));
    MMIOINFO info = Info(MMIO_READ);
    ASSERT_EQ(Open(&info, "f.wdf"), 0);
    // The last call on the child must be the 44-byte header read, with no seek after it, so the
    // first block is next in line.
    std::vector<RecordedCall> calls = RecordedCalls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back().usMsg, MMIOM_READ);
    EXPECT_EQ(calls.back().lParam1, 44);
    EXPECT_EQ(calls.back().lPositionAfter, 44);
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
    // Closing a file opened for reading writes nothing.
    EXPECT_EQ(CountRecordedCalls(MMIOM_WRITE), 0u);
}

TEST_F(OpenClose, WriteOpenThenCloseWritesAnEmptyHeader) {
    // No header is set and no audio written, yet the close must leave a complete, valid file.
    MMIOINFO info = Info(MMIO_CREATE | MMIO_WRITE);
    ASSERT_EQ(Open(&info, "new.wdf"), 0);
    ASSERT_NE(info.pExtraInfoStruct, nullptr) << "no record";
    EXPECT_EQ(CountRecordedCalls(MMIOM_OPEN), 1u) << "the child was not opened";
    EXPECT_TRUE(RecordedFileExists("new.wdf"));
    EXPECT_EQ(CountRecordedCalls(MMIOM_READ), 0u);  // header not read
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
    std::vector<uint8_t> bytes = GetRecordedFile("new.wdf");
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_TRUE(WdfCheckFileHeader(bytes.data(), 44));
    // The RIFF size leaves out its own 8-byte chunk head: 44 - 8 = 36 with no data behind the
    // header.
    EXPECT_EQ(WdfGetLe32(bytes.data() + 4), 36u);
    EXPECT_EQ(WdfGetLe32(bytes.data() + 40), 0u);
    // The rewrite left the child at its end before it was closed.
    std::vector<RecordedCall> calls = RecordedCalls();
    ASSERT_GE(calls.size(), 2u);
    // Only the last two calls are compared, so how the header itself is written stays open.
    EXPECT_EQ(calls[calls.size() - 2].usMsg, MMIOM_SEEK);
    EXPECT_EQ(calls[calls.size() - 2].lParam2, MMIO_SEEK_END);
    EXPECT_EQ(calls.back().usMsg, MMIOM_CLOSE);
}

TEST_F(OpenClose, ReadWriteCloseCountsTheBlocksAlreadyInTheFile) {
    // A file whose stored data size is wrong: once the header is rewritten it
    // describes every byte behind the header.
    std::vector<uint8_t> blocks(100, 0xAB);
    SetRecordedFile("f.wdf", Concat({MakeFileHeader(1, 8000, 8, 7), blocks}));
    MMIOINFO info = Info(MMIO_READWRITE);
    ASSERT_EQ(Open(&info, "f.wdf"), 0);
    MMAUDIOHEADER header = Header(&info);
    // Setting the header, even with the values just read, is what makes the close rewrite it; the
    // read-write opens above that set nothing left the stored bytes alone.
    LONG put = Send(&info, MMIOM_SETHEADER, reinterpret_cast<intptr_t>(&header));
    EXPECT_EQ(put, 40);
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
    std::vector<uint8_t> bytes = GetRecordedFile("f.wdf");
    ASSERT_EQ(bytes.size(), 144u);
    // The size is taken from the file, not from the stored 7: 144 - 44 = 100 data bytes, and 100 +
    // 36 = 136 for the RIFF size.
    EXPECT_EQ(WdfGetLe32(bytes.data() + 40), 100u);
    EXPECT_EQ(WdfGetLe32(bytes.data() + 4), 136u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.end()), blocks);
}

TEST_F(OpenClose, DeleteRequestCreatesNoRecord) {
    // Three bytes are no valid header, so the delete has to succeed without any header check.
    SetRecordedFile("gone.wdf", {1, 2, 3});
    MMIOINFO info = Info(MMIO_DELETE);
    EXPECT_EQ(Open(&info, "gone.wdf"), 0);
    EXPECT_EQ(info.pExtraInfoStruct, nullptr);
    EXPECT_FALSE(RecordedFileExists("gone.wdf"));
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), -1);  // no record to close

    MMIOINFO missing = Info(MMIO_DELETE);
    // The file is already gone, so this time the delete itself fails and the caller is told why.
    EXPECT_EQ(Open(&missing, "gone.wdf"), -1);
    EXPECT_EQ(missing.ulErrorRet, WDF_ERR_DELETE_FAILED);
    EXPECT_EQ(missing.pExtraInfoStruct, nullptr);
}

TEST_F(OpenClose, StorageSystemChoice) {
    // A caller's storage system is used unchanged: the name is not one any
    // built-in storage system knows, so asking would have failed.
    SetRecordedFile("only-here.wdf", MakeFileHeader(1, 8000, 8, 0));
    MMIOINFO named = Info(MMIO_READ);
    ASSERT_EQ(Open(&named, "only-here.wdf"), 0);
    EXPECT_EQ(named.fccChildIOProc, kRecordingStorage);
    Send(&named, MMIOM_CLOSE);

    // Without one, an existing file's storage system must be identified.
    MMIOINFO unknown{};
    unknown.ulFlags = MMIO_READ;
    EXPECT_EQ(Open(&unknown, "/nonexistent/dir/x.wdf"), -1);
    EXPECT_EQ(unknown.fccChildIOProc, 0u);
    EXPECT_EQ(unknown.pExtraInfoStruct, nullptr);
    EXPECT_EQ(unknown.ulErrorRet, 0u);

    // A new file whose storage system cannot be determined falls back to
    // "DOS "; the child open then fails and later messages meet no child.
    MMIOINFO create{};
    create.ulFlags = MMIO_CREATE | MMIO_WRITE;
    ASSERT_EQ(Open(&create, nullptr), 0);
    EXPECT_EQ(create.fccChildIOProc, FOURCC_DOS);
    ASSERT_NE(create.pExtraInfoStruct, nullptr) << "no record";
    // The record exists but has no child, so a message meant for the child gets -2 and
    // WDF_ERR_NO_FILE.
    EXPECT_EQ(Send(&create, kEchoMessage, 5), -2);
    EXPECT_EQ(create.ulErrorRet, WDF_ERR_NO_FILE);
    // Closing must work without a child as well, or the record would stay allocated and the check
    // in TearDown would fail.
    EXPECT_EQ(Send(&create, MMIOM_CLOSE), 0);
}

TEST_F(OpenClose, FailedChildOpenUnderReadFailsWithoutLeaks) {
    // Under MMIO_READ a child that cannot be opened fails the whole open, unlike the create case
    // above, which goes on without one.
    MMIOINFO info = Info(MMIO_READ);
    EXPECT_EQ(Open(&info, "absent.wdf"), -1);
    EXPECT_EQ(info.pExtraInfoStruct, nullptr);
}

TEST_F(OpenClose, RecordAllocationFailureClosesTheChild) {
    SetRecordedFile("f.wdf", MakeFileHeader(2, 44100, 16, 0));
    MMIOINFO info = Info(MMIO_READ);
    // The failure is armed for the open alone and switched off straight after it. The child gets
    // opened all the same, and this open must close it, since without a record no later message
    // could reach it.
    DosTestFailMemCall(1, 0);
    EXPECT_EQ(Open(&info, "f.wdf"), -1);
    DosTestFailMemCall(0, 0);
    EXPECT_EQ(info.pExtraInfoStruct, nullptr);
    EXPECT_EQ(CountRecordedCalls(MMIOM_OPEN), 1u);
    EXPECT_EQ(CountRecordedCalls(MMIOM_CLOSE), 1u);
}

TEST_F(OpenClose, NullInfoIsRefused) {
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_OPEN, reinterpret_cast<intptr_t>("f.wdf"), 0), -1);
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_CLOSE, 0, 0), -1);
    // An info that was never opened has a null pExtraInfoStruct; close must answer -1 instead of
    // using it.
    MMIOINFO noRecord = Info(MMIO_READ);
    EXPECT_EQ(Send(&noRecord, MMIOM_CLOSE), -1);
}

TEST_F(OpenClose, EncoderLevelComesFromTheFirstInfoWord) {
    const MMAUDIOHEADER stream = StreamHeader(2, 16, 44100);
    const Bytes pcm = MakePcm(16, 2, 8192, 3);
    const Bytes expected = EncodeBlockAtLevel(pcm, stream, 3);
    // If both levels gave the same bytes, the comparison at the end could not show which encoder
    // ran.
    ASSERT_NE(expected, EncodeBlockAtLevel(pcm, stream, 0)) << "level 3 must be told from the standard encoder";
    MMIOINFO info = Info(MMIO_CREATE | MMIO_WRITE);
    info.aulInfo[0] = 3;
    ASSERT_EQ(Open(&info, "q.wdf"), 0);
    MMAUDIOHEADER header = stream;
    ASSERT_EQ(Send(&info, MMIOM_SETHEADER, reinterpret_cast<intptr_t>(&header)), 40);
    // The write reports the size of the encoded block, not the number of PCM bytes passed in.
    EXPECT_EQ(Send(&info, MMIOM_WRITE, reinterpret_cast<intptr_t>(pcm.data()), static_cast<intptr_t>(pcm.size())),
              static_cast<LONG>(expected.size()));
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
    const Bytes file = GetRecordedFile("q.wdf");
    // Everything behind the 44-byte header must be this one block, with nothing added by the
    // close.
    EXPECT_EQ(ToHex(Slice(file, 44, file.size())), ToHex(expected)) << "the block of the level-3 encoder";
}

}  // namespace
}  // namespace wdftest
