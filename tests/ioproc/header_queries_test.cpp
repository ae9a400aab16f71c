// Get header, set header, query header length, format name and format
// information.
#include "ioproc_fixture.h"

#include "byte_order.h"

namespace wdftest {
namespace {

using HeaderQueries = IoprocTest;

// The 77 in the reserved field lets the 40-byte comparisons below notice a header rebuilt from its
// channels, bits and rate instead of being stored whole.
MMAUDIOHEADER SampleHeader() {
    MMAUDIOHEADER h = StreamHeader(2, 16, 0);  // rate 0 is stored as given
    h.mmXWAVHeader.XWAVHeaderInfo.ulReserved = 77;
    return h;
}

// The first row breaks both rules and expects the length error, which pins the order of the two
// checks. Only the length decides whether a buffer is too short, and -1 passes because it is
// compared as an unsigned value.
TEST_F(HeaderQueries, GetHeaderChecksLengthBeforePointer) {
    SetRecordedFile("f.wdf", MakeFileHeader(1, 8000, 8, 0));
    MMIOINFO info = Info(MMIO_READ);
    ASSERT_EQ(Open(&info, "f.wdf"), 0);
    // What the open derived from the file's format.
    const MMAUDIOHEADER derived = Header(&info);
    EXPECT_EQ(derived.mmXWAVHeader.WAVEHeader.usChannels, 1);
    EXPECT_EQ(derived.mmXWAVHeader.WAVEHeader.ulSamplesPerSec, 8000u);
    EXPECT_EQ(derived.mmXWAVHeader.WAVEHeader.usBitsPerSample, 8);
    MMAUDIOHEADER out{};
    struct Row {
        const char *name;
        void *buffer;
        intptr_t length;
        LONG result;
        ULONG error;
    };
    const Row rows[] = {
        {"short and null", nullptr, 39, 0, WDF_ERR_BUFFER_TOO_SHORT},
        {"null buffer", nullptr, 40, 0, WDF_ERR_NULL_BUFFER},
        {"exact length", &out, 40, 40, 0},
        {"negative length reads as large", &out, -1, 40, 0},
        {"short buffer", &out, 0, 0, WDF_ERR_BUFFER_TOO_SHORT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that expect no error follow rows that fail, so the earlier detail must be cleared
        // for the check to mean anything.
        info.ulErrorRet = 0;
        EXPECT_EQ(Send(&info, MMIOM_GETHEADER, reinterpret_cast<intptr_t>(row.buffer), row.length), row.result);
        EXPECT_EQ(info.ulErrorRet, row.error);
    }
    // Compared after the refused last row, so the buffer must still hold what the two accepted
    // rows put there.
    EXPECT_EQ(std::memcmp(&out, &derived, 40), 0);
    Send(&info, MMIOM_CLOSE);
}

TEST_F(HeaderQueries, SetHeaderStoresAsGivenAndWritesTheFileHeader) {
    MMIOINFO info = Info(MMIO_CREATE | MMIO_WRITE);
    ASSERT_EQ(Open(&info, "new.wdf"), 0);
    // Before any set header a writer's header is all zero.
    MMAUDIOHEADER before{};
    // Filled with ones first, so the zeros found afterwards must have been written by the get
    // header call, all 40 bytes of them.
    std::memset(&before, 0xFF, sizeof before);
    EXPECT_EQ(Send(&info, MMIOM_GETHEADER, reinterpret_cast<intptr_t>(&before), 40), 40);
    MMAUDIOHEADER zero{};
    EXPECT_EQ(std::memcmp(&before, &zero, 40), 0);

    MMAUDIOHEADER set = SampleHeader();
    EXPECT_EQ(Send(&info, MMIOM_SETHEADER, reinterpret_cast<intptr_t>(&set)), 40);
    MMAUDIOHEADER got{};
    EXPECT_EQ(Send(&info, MMIOM_GETHEADER, reinterpret_cast<intptr_t>(&got), 40), 40);
    EXPECT_EQ(std::memcmp(&got, &set, 40), 0);

    std::vector<uint8_t> bytes = GetRecordedFile("new.wdf");
    // The file header reaches the child during set header itself, before any audio and before
    // close.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_TRUE(WdfCheckFileHeader(bytes.data(), 44));
    // The size at offset 4 leaves out the first 8 bytes: 44 - 8 = 36. The data size at offset 40
    // is 0 because no block has been written.
    EXPECT_EQ(WdfGetLe32(bytes.data() + 4), 36u);
    EXPECT_EQ(WdfGetLe32(bytes.data() + 40), 0u);
    EXPECT_EQ(WdfGetLe16(bytes.data() + 22), 2);   // channels
    EXPECT_EQ(WdfGetLe32(bytes.data() + 24), 0u);  // rate as given
    EXPECT_EQ(WdfGetLe16(bytes.data() + 34), 16);  // bits
    EXPECT_EQ(RecordedCalls().back().lPositionAfter, 44);  // child left at the end

    // A null header changes nothing.
    EXPECT_EQ(Send(&info, MMIOM_SETHEADER, 0), 0);
    got = Header(&info);
    EXPECT_EQ(std::memcmp(&got, &set, 40), 0);
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
    // Close writes the header from the one the codec was given, which set
    // header made the one set.
    bytes = GetRecordedFile("new.wdf");
    // Still 44 bytes: with no audio written, close may rewrite the header but must not add to the
    // file.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(WdfGetLe16(bytes.data() + 22), 2);   // channels
    EXPECT_EQ(WdfGetLe32(bytes.data() + 24), 0u);  // rate as given
    EXPECT_EQ(WdfGetLe16(bytes.data() + 34), 16);  // bits
}

// Set header answers 40 even though the child takes no writes, so afterwards the header in memory
// and the one in the file differ.
TEST_F(HeaderQueries, SetHeaderOnAReadOnlyChildStillUpdatesTheRecord) {
    std::vector<uint8_t> original = MakeFileHeader(1, 8000, 8, 0);
    SetRecordedFile("f.wdf", original);
    MMIOINFO info = Info(MMIO_READ);
    ASSERT_EQ(Open(&info, "f.wdf"), 0);
    MMAUDIOHEADER set = SampleHeader();
    EXPECT_EQ(Send(&info, MMIOM_SETHEADER, reinterpret_cast<intptr_t>(&set)), 40);
    const MMAUDIOHEADER got = Header(&info);
    EXPECT_EQ(std::memcmp(&got, &set, 40), 0);
    Send(&info, MMIOM_CLOSE);
    // Read only after close, so a header write attempted by close would show up here as well.
    EXPECT_EQ(GetRecordedFile("f.wdf"), original);  // the child refused the write
}

TEST_F(HeaderQueries, QueryHeaderLength) {
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_QUERYHEADERLENGTH, 0, 0), 0);
    // An info block that was never opened is enough to get 40; only a null one gives 0.
    MMIOINFO info{};
    EXPECT_EQ(Send(&info, MMIOM_QUERYHEADERLENGTH), 40);
}

// The result counts the terminator: the long name is 27 characters and needs 28 bytes, the short
// one 3 and needs 4. A length of 27 therefore falls back to the short name, and 3 fits neither.
TEST_F(HeaderQueries, FormatNameFitsTheBuffer) {
    struct Row {
        intptr_t length;
        LONG result;
        const char *text;
    };
    const Row rows[] = {
        {28, 28, "RIFF WAVE WDF Digital Audio"}, {1000, 28, "RIFF WAVE WDF Digital Audio"},
        {-1, 28, "RIFF WAVE WDF Digital Audio"}, {27, 4, "WDF"},
        {4, 4, "WDF"},                           {3, -1, nullptr},
        {0, -1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        // Smaller than the 1000 and -1 that some rows claim, so the handler must write just the
        // name and never pad up to the stated length.
        char buffer[40];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<intptr_t>(buffer), row.length),
                  row.result);
        if (row.text != nullptr) {
            EXPECT_STREQ(buffer, row.text);
            // As the result includes the terminator, it is also the index of the first byte that
            // must stay untouched: for 28, the terminator is at 27 and the mark at 28.
            EXPECT_EQ(buffer[row.result], '#');  // nothing past the terminator
        } else {
            EXPECT_EQ(buffer[0], '#');  // too short: nothing written
        }
    }
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_GETFORMATNAME, 0, 28), -1);
}

TEST_F(HeaderQueries, FormatInformation) {
    MMFORMATINFO fmt;
    // A non-zero fill, so the fields expected to be zero, such as the alignment bytes, pass only
    // if the handler sets them.
    std::memset(&fmt, 0xA5, sizeof fmt);
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(&fmt), 0), 0);
    EXPECT_EQ(fmt.ulStructLen, 40u);
    EXPECT_EQ(fmt.fccIOProc, mmioFOURCC('W', 'D', 'F', ' '));
    EXPECT_EQ(fmt.ulIOProcType, MMIO_IOPROC_FILEFORMAT);
    EXPECT_EQ(fmt.ulMediaType, MMIO_MEDIATYPE_AUDIO);
    EXPECT_EQ(fmt.ulFlags, 0xFFu);
    // Five bytes are compared to cover the padding after the three letters, which a string
    // comparison would stop short of.
    EXPECT_EQ(std::memcmp(fmt.szDefaultFormatExt, "WDF\0\0", 5), 0);
    EXPECT_EQ(fmt.abAlignment[0] | fmt.abAlignment[1] | fmt.abAlignment[2], 0);
    EXPECT_EQ(fmt.ulCodePage, 437u);
    EXPECT_EQ(fmt.ulLanguage, 9u);
    // The same 28 that the format name message needs for the long name, terminator included, so a
    // caller can size its buffer from this field.
    EXPECT_EQ(fmt.lNameLength, 28);
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_GETFORMATINFO, 0, 0), -1);
}

}  // namespace
}  // namespace wdftest
