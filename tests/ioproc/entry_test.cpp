// The entry point: dispatch, forwarding to the child, and the results when
// a file's state is missing.
#include "ioproc_fixture.h"

namespace wdftest {
namespace {

using Entry = IoprocTest;

TEST_F(Entry, UnknownMessagesReachTheChildUnchanged) {
    SetRecordedFile("f.wdf", MakeFileHeader(2, 44100, 16, 0));
    MMIOINFO info = Info(MMIO_READ);
    ASSERT_EQ(Open(&info, "f.wdf"), 0);

    EXPECT_EQ(Send(&info, kEchoMessage, 987, 5), 987);
    EXPECT_EQ(info.ulErrorRet, 0u);  // a non-zero answer leaves the error detail alone
    RecordedCall last = RecordedCalls().back();
    EXPECT_EQ(last.usMsg, kEchoMessage);
    EXPECT_EQ(last.lParam1, 987);
    EXPECT_EQ(last.lParam2, 5);

    // A zero answer brings the child's last error along.
    EXPECT_EQ(Send(&info, kEchoMessage, 0, 0), 0);
    EXPECT_EQ(info.ulErrorRet, kEchoError);
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
}

TEST_F(Entry, MissingFileStateGivesEachMessagesResult) {
    struct Row {
        USHORT msg;
        LONG withoutInfo;
        LONG withoutRecord;
    };
    // read, seek: -1; write, get/set header: 0; query header length: 0 / 40;
    // close: -1; a forwarded message: -1 / -2.
    const Row rows[] = {
        {MMIOM_READ, -1, -1},         {MMIOM_SEEK, -1, -1},   {MMIOM_WRITE, 0, 0},
        {MMIOM_GETHEADER, 0, 0},      {MMIOM_SETHEADER, 0, 0}, {MMIOM_QUERYHEADERLENGTH, 0, 40},
        {MMIOM_CLOSE, -1, -1},        {kEchoMessage, -1, -2},
    };
    char buffer[64] = {};
    MMAUDIOHEADER header{};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.msg);
        intptr_t p1 = row.msg == MMIOM_SETHEADER ? reinterpret_cast<intptr_t>(&header)
                                                 : reinterpret_cast<intptr_t>(buffer);
        EXPECT_EQ(MMIOENTRY(nullptr, row.msg, p1, 40), row.withoutInfo);
        MMIOINFO info = Info(MMIO_READ);
        EXPECT_EQ(Send(&info, row.msg, p1, 40), row.withoutRecord);
        ULONG expectedError = row.msg == kEchoMessage ? WDF_ERR_NO_FILE : 0;
        EXPECT_EQ(info.ulErrorRet, expectedError);
    }
}

TEST_F(Entry, MessagesWithoutAFileNeedNoInfo) {
    char name[64] = {};
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<intptr_t>(name), sizeof name), 28);
    EXPECT_STREQ(name, "RIFF WAVE WDF Digital Audio");
    MMFORMATINFO fmt{};
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(&fmt), 0), 0);
    EXPECT_EQ(fmt.fccIOProc, WDF_FOURCC_IOPROC);
}

TEST_F(Entry, MessagesBesideTheTableAreForwarded) {
    // 0xE02 and 0xE0E border the table: both go to the child.
    SetRecordedFile("f.wdf", MakeFileHeader(2, 44100, 16, 0));
    MMIOINFO info = Info(MMIO_READ);
    ASSERT_EQ(Open(&info, "f.wdf"), 0);
    for (USHORT msg : {USHORT{0x0E02}, USHORT{0x0E0E}}) {
        SCOPED_TRACE(msg);
        size_t before = RecordedCalls().size();
        EXPECT_EQ(Send(&info, msg), -1);  // the child's refusal comes back unchanged
        ASSERT_EQ(RecordedCalls().size(), before + 1);
        EXPECT_EQ(RecordedCalls().back().usMsg, msg);
    }
    Send(&info, MMIOM_CLOSE);
}

}  // namespace
}  // namespace wdftest
