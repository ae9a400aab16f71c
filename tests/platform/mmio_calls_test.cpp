// The MMIO calls on files: how open chooses the IOProc, what it sends,
// what a failed open leaves, the delete handle, close errors, messages,
// header calls, format names and identification.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "mmio.h"
#include "test_paths.h"
#include "toy_ioproc.h"

namespace wdftest {
namespace {

// Drives the file-level MMIO calls against a toy IOProc whose answers a test sets beforehand and
// whose counters and last message it reads afterwards. The fixture installs the toy under one
// FOURCC and registers two memory files, one the toy claims and one it refuses, so the name passed
// to an open decides whether the toy or a storage system gets the file. Toy state outlives a
// single open, so the table tests that count calls reset it for each row. Output variables usually
// start at a nonzero value, which shows that a failing call really wrote 0.
constexpr FOURCC kToy = mmioFOURCC('T', 'O', 'Y', ' ');
// No test here installs an IOProc under this code, so a lookup by it has to end in
// MMIOERR_NO_IOPROC.
constexpr FOURCC kUnknown = mmioFOURCC('N', 'O', 'N', 'E');
// The ending matters: the toy claims clip.toy and refuses clip.bin when an open has to identify
// the file.
constexpr const char *kClipToy = "calls-test/clip.toy";
constexpr const char *kClipBin = "calls-test/clip.bin";

// Drops const because the MMIO calls take a plain char *. The pointer itself is unchanged, so a
// null name stays null, which the storage system tables rely on.
char *Name(const char *name) { return const_cast<char *>(name); }

class MmioCalls : public ::testing::Test {
protected:
    // The lengths 9 and 11 count the text without its terminating zero. A failed assertion here
    // makes gtest skip the test body but still run TearDown.
    void SetUp() override {
        InstallToy<1>(kToy);
        ASSERT_EQ(mmioMemFileSet(kClipToy, "toy bytes", 9), 0UL);
        ASSERT_EQ(mmioMemFileSet(kClipBin, "plain bytes", 11), 0UL);
    }
    // Runs even when an assertion ended the test early, so neither the toy nor the memory files
    // carry over into the next test.
    void TearDown() override {
        RemoveAll(kToy);
        mmioMemFileRemove(kClipToy);
        mmioMemFileRemove(kClipBin);
    }
    // The number must match the one given to InstallToy in SetUp, because each number has its own
    // recorded state.
    static ToyState &toy() { return Toy<1>(); }
    TempDir dir_;
};

// The IOProc is named by pointer, so neither a FOURCC lookup nor identification is involved. The
// first half compares what the toy saw at open with the caller's record; the second half checks
// that each call turns into one message with its arguments in the right parameters.
TEST_F(MmioCalls, OpenSendsTheNamedIOProcACopyOfTheCallersRecord) {
    MMIOINFO info{};
    info.pIOProc = ToyProc<1>;
    info.ulFlags = 0xFFFF;  // the flags argument counts, not this
    info.aulInfo[0] = 5;
    info.cchBuffer = 77;
    info.fccChildIOProc = FOURCC_MEM;
    info.ulErrorRet = 0;
    // Kept to prove that the open wrote nothing back: the handle's flags, hmmio and the like go
    // only into its own record.
    const MMIOINFO before = info;
    HMMIO h = mmioOpen(Name(kClipBin), &info, MMIO_READ | MMIO_NOIDENTIFY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(toy().openCalls, 1);
    EXPECT_EQ(toy().nameAtOpen, kClipBin);
    EXPECT_NE(toy().pInfoAtOpen, &info) << "the handle has its own record";
    EXPECT_EQ(toy().infoAtOpen.ulFlags, MMIO_READ | MMIO_NOIDENTIFY);
    EXPECT_EQ(toy().infoAtOpen.hmmio, h);
    EXPECT_EQ(toy().infoAtOpen.pIOProc, ToyProc<1>);
    EXPECT_EQ(toy().infoAtOpen.aulInfo[0], 5U);
    EXPECT_EQ(toy().infoAtOpen.cchBuffer, 77);
    EXPECT_EQ(toy().infoAtOpen.fccChildIOProc, FOURCC_MEM);
    EXPECT_EQ(toy().identifyCalls, 0);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the caller's record is left alone";

    // Later messages get the same record.
    EXPECT_EQ(mmioSendMessage(h, 0x7300, 30, 12), 42);
    // The 42 above is 30 + 12: the toy answers such a message with the sum of its two parameters,
    // so the result shows that both arrived and that the answer came back unchanged.
    EXPECT_EQ(toy().pLastInfo, toy().pInfoAtOpen);
    EXPECT_EQ(toy().usLastMsg, 0x7300);
    // A null buffer will do, because the toy answers 0 + 9 and stores nothing.
    EXPECT_EQ(mmioRead(h, nullptr, 9), 9);
    EXPECT_EQ(toy().usLastMsg, MMIOM_READ);
    EXPECT_EQ(toy().lLastParam2, 9);
    const char *source = "ab";
    mmioWrite(h, source, 2);
    EXPECT_EQ(toy().usLastMsg, MMIOM_WRITE);
    // The IOProc gets the caller's own pointer, not the address of a copy.
    EXPECT_EQ(toy().lLastParam1, reinterpret_cast<intptr_t>(source));
    EXPECT_EQ(toy().lLastParam2, 2);
    // Again a sum, so the result depends on both the offset and the origin reaching the toy.
    EXPECT_EQ(mmioSeek(h, -7, MMIO_SEEK_END), -7 + MMIO_SEEK_END);
    EXPECT_EQ(toy().usLastMsg, MMIOM_SEEK);
    EXPECT_EQ(toy().lLastParam1, -7);
    // The toy itself plants this error, so mmioGetLastError must report what the IOProc left
    // behind for this handle.
    EXPECT_EQ(mmioSendMessage(h, kToySetError, 6789, 0), 0);
    EXPECT_EQ(mmioGetLastError(h), 6789U);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(toy().closeCalls, 1);
}

// MMIO_NOIDENTIFY is not given, yet the toy is never asked to identify: a FOURCC in the record is
// enough to settle the choice.
TEST_F(MmioCalls, OpenFindsTheIOProcByFourcc) {
    MMIOINFO info{};
    info.fccIOProc = kToy;
    HMMIO h = mmioOpen(Name(kClipBin), &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(toy().openCalls, 1);
    EXPECT_EQ(toy().identifyCalls, 0);
    EXPECT_EQ(toy().infoAtOpen.fccIOProc, kToy);
    EXPECT_EQ(mmioClose(h, 0), 0);

    // A fresh record, so the error checked below can only come from this second open.
    info = MMIOINFO{};
    info.fccIOProc = kUnknown;
    EXPECT_EQ(mmioOpen(Name(kClipBin), &info, MMIO_READ), nullptr);
    EXPECT_EQ(info.ulErrorRet, MMIOERR_NO_IOPROC);
}

TEST_F(MmioCalls, OpenWithoutNamedIOProcIdentifiesTheFile) {
    // fInfo selects between an empty record and a null one, which must behave alike. fToyOpens
    // tells which side should end up with the file.
    struct Row {
        const char *label;
        const char *name;
        bool fInfo;
        ULONG flags;
        bool fToyOpens;
        int identifyCalls;
    };
    // In the unclaimed row the toy is asked once, refuses, and the open still succeeds through
    // storage. With MMIO_NOIDENTIFY it is not asked at all, even though it would claim clip.toy.
    const Row rows[] = {
        {"null record, claimed", kClipToy, false, MMIO_READ, true, 1},
        {"empty record, claimed", kClipToy, true, MMIO_READ, true, 1},
        {"null record, not claimed", kClipBin, false, MMIO_READ, false, 1},
        {"no identification", kClipToy, true, MMIO_READ | MMIO_NOIDENTIFY, false, 0},
        {"no identification, null record", kClipToy, false, MMIO_READ | MMIO_NOIDENTIFY, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // Without this the counts would add up over the rows: the second claimed open would show
        // openCalls 2 instead of 1.
        toy().Reset(kToy);
        MMIOINFO info{};
        HMMIO h = mmioOpen(Name(row.name), row.fInfo ? &info : nullptr, row.flags);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(toy().identifyCalls, row.identifyCalls);
        EXPECT_EQ(toy().openCalls, row.fToyOpens ? 1 : 0);
        if (row.fToyOpens) {
            EXPECT_EQ(toy().infoAtOpen.fccIOProc, kToy) << "the handle names the IOProc that claimed the file";
        } else {
            char buf[16];
            // Both clips hold at least 9 bytes, so a real read of 5 is never cut short.
            EXPECT_EQ(mmioRead(h, buf, 5), 5) << "opened by the storage system";
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
}

// Both names end in .toy, which the toy would claim if asked, so the zero counts show that
// MMIO_CREATE by itself turns identification off.
TEST_F(MmioCalls, CreateSkipsIdentificationAndPicksTheStorageSystem) {
    const std::string path = dir_.file("new.toy");
    HMMIO h = mmioOpen(Name(path.c_str()), nullptr, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(toy().identifyCalls, 0);
    EXPECT_EQ(toy().openCalls, 0);
    EXPECT_EQ(mmioWrite(h, "abc", 3), 3);
    EXPECT_EQ(mmioClose(h, 0), 0);
    // Read back through the host only after mmioClose, so the check sees what remains once the
    // handle is gone.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc") << "a host file";

    // A registered memory file is created in memory.
    h = mmioOpen(Name(kClipToy), nullptr, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(toy().identifyCalls, 0);
    EXPECT_EQ(mmioClose(h, 0), 0);
    // With a null buffer the call reports the size. SetUp stored 9 bytes, so 0 means the create
    // emptied the existing memory file.
    EXPECT_EQ(mmioMemFileGet(kClipToy, nullptr, 0), 0);
}

// Each row makes the toy refuse the open in a different way, first named by FOURCC and then
// reached through identification.
TEST_F(MmioCalls, FailedOpenCopiesTheErrorBackAndLeavesNothingOpen) {
    struct Row {
        const char *label;
        LONG lAnswer;
        ULONG ulError;
        ULONG ulExpected;
    };
    // The IOProc's own error wins when it is nonzero, and otherwise MMIOERR_OPEN_FAILED stands in.
    // The answer 3 is not MMIO_ERROR but still counts as a failure.
    const Row rows[] = {
        {"error given", MMIO_ERROR, 4242, 4242},
        {"no error given", MMIO_ERROR, 0, MMIOERR_OPEN_FAILED},
        {"odd answer", 3, 0, MMIOERR_OPEN_FAILED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        toy().Reset(kToy);
        toy().lOpenAnswer = row.lAnswer;
        toy().ulOpenError = row.ulError;
        MMIOINFO info{};
        info.fccIOProc = kToy;
        EXPECT_EQ(mmioOpen(Name(kClipBin), &info, MMIO_READ), nullptr);
        EXPECT_EQ(info.ulErrorRet, row.ulExpected);
        EXPECT_EQ(toy().closeCalls, 0) << "an IOProc whose open failed is not closed";
        // The toy claims this name and then fails to open it. The result has to be null although
        // the memory file exists: there is no falling back to a storage system after a claim.
        EXPECT_EQ(mmioOpen(Name(kClipToy), nullptr, MMIO_READ), nullptr) << "through identification";
    }
    // Storage systems: a file that is not there.
    MMIOINFO info{};
    EXPECT_EQ(mmioOpen(Name(dir_.file("absent.bin").c_str()), &info, MMIO_READ), nullptr);
    EXPECT_EQ(info.ulErrorRet, MMIOERR_FILE_NOT_FOUND) << "no storage system knows the name";
    // Naming the storage system skips the search for one, so the failure now comes from its open
    // and has another code than the same name gave above.
    info = MMIOINFO{};
    info.fccIOProc = FOURCC_DOS;
    EXPECT_EQ(mmioOpen(Name(dir_.file("absent.bin").c_str()), &info, MMIO_READ), nullptr);
    EXPECT_EQ(info.ulErrorRet, MMIOERR_OPEN_FAILED);
}

// A delete that was carried out leaves nothing to read, so the non-null handle serves only as the
// sign of success. Later calls on it fail without reaching the toy, and it must still be accepted
// by mmioClose.
TEST_F(MmioCalls, CarriedOutDeleteReturnsHandleThatOwnsNothing) {
    MMIOINFO info{};
    info.fccIOProc = kToy;
    HMMIO h = mmioOpen(Name(kClipBin), &info, MMIO_DELETE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(toy().openCalls, 1);
    EXPECT_EQ(toy().closeCalls, 0) << "freed at once, without a close";
    char c;
    EXPECT_EQ(mmioRead(h, &c, 1), -1);
    EXPECT_EQ(mmioSendMessage(h, 0x7300, 1, 2), -1);
    LONG got = 9;
    EXPECT_NE(mmioGetHeader(h, &c, 1, &got, 0, 0), 0UL);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(toy().closeCalls, 0);
    // The toy does not record the open in usLastMsg, so 0 covers the read, the sent message, the
    // header call and the close.
    EXPECT_EQ(toy().usLastMsg, 0) << "no message reached the IOProc after the open";

    // A refused delete gives null like other failed opens, which is how a caller tells the two
    // outcomes apart.
    toy().lOpenAnswer = MMIO_ERROR;
    info = MMIOINFO{};
    info.fccIOProc = kToy;
    EXPECT_EQ(mmioOpen(Name(kClipBin), &info, MMIO_DELETE), nullptr);
}

// mmioClose returns a USHORT while the IOProc's error is a ULONG, so the error has to be narrowed
// without turning a failure into success.
TEST_F(MmioCalls, CloseReportsTheIOProcsError) {
    struct Row {
        const char *label;
        LONG lAnswer;
        ULONG ulError;
        USHORT usExpected;
    };
    // The answer decides and the error is looked at only on failure, so an old 55 does not spoil a
    // successful close. 0x10000 keeps only its low 16 bits, which are 0 and would read as success,
    // so MMIOERR_IOPROC_FAILED is returned instead.
    const Row rows[] = {
        {"success", 0, 0, 0},
        {"success with an old error", 0, 55, 0},
        {"error given", MMIO_ERROR, 77, 77},
        {"no error given", MMIO_ERROR, 0, static_cast<USHORT>(MMIOERR_IOPROC_FAILED)},
        {"error that narrows to 0", MMIO_ERROR, 0x10000, static_cast<USHORT>(MMIOERR_IOPROC_FAILED)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        toy().Reset(kToy);
        MMIOINFO info{};
        info.fccIOProc = kToy;
        HMMIO h = mmioOpen(Name(kClipBin), &info, MMIO_READ);
        ASSERT_NE(h, nullptr);
        toy().lCloseAnswer = row.lAnswer;
        toy().ulCloseError = row.ulError;
        EXPECT_EQ(mmioClose(h, 0), row.usExpected);
        // A failing close is reported, not sent a second time.
        EXPECT_EQ(toy().closeCalls, 1);
    }
}

// Calls that return a count, a position or an answer give -1, while the others return the error
// code itself. The header calls must also set their length output to 0.
TEST_F(MmioCalls, NullHandleIsRefusedEverywhere) {
    char c;
    LONG got = 5;
    EXPECT_EQ(mmioRead(nullptr, &c, 1), -1);
    EXPECT_EQ(mmioWrite(nullptr, &c, 1), -1);
    EXPECT_EQ(mmioSeek(nullptr, 0, MMIO_SEEK_SET), -1);
    EXPECT_EQ(mmioSendMessage(nullptr, MMIOM_READ, 0, 0), -1);
    EXPECT_EQ(mmioGetLastError(nullptr), MMIOERR_INVALID_HANDLE);
    EXPECT_EQ(mmioClose(nullptr, 0), static_cast<USHORT>(MMIOERR_INVALID_HANDLE));
    EXPECT_EQ(mmioGetHeader(nullptr, &c, 1, &got, 0, 0), MMIOERR_INVALID_HANDLE);
    EXPECT_EQ(got, 0);
    // Set again because the call before has just cleared it; otherwise the next check would pass
    // without any write.
    got = 5;
    EXPECT_EQ(mmioSetHeader(nullptr, &c, 1, &got, 0, 0), MMIOERR_INVALID_HANDLE);
    EXPECT_EQ(got, 0);
    got = 5;
    EXPECT_EQ(mmioQueryHeaderLength(nullptr, &got, 0, 0), MMIOERR_INVALID_HANDLE);
    EXPECT_EQ(got, 0);
}

// The three header calls share one rule: a positive answer is a length and goes to the output,
// while 0 and -1 are failures that set the output to 0 and return an error.
TEST_F(MmioCalls, HeaderCallsPassTheIOProcsAnswer) {
    struct Row {
        const char *label;
        LONG lAnswer;
        ULONG ulError;
        ULONG ulExpected;
        LONG lExpected;
    };
    // A length of 0 is a failure even when the IOProc gives no error, in which case
    // MMIOERR_IOPROC_FAILED is used; a given error such as 6510 is passed on.
    const Row rows[] = {
        {"length", 40, 0, 0, 40},
        {"zero", 0, 0, MMIOERR_IOPROC_FAILED, 0},
        {"zero with error", 0, 6510, 6510, 0},
        {"minus one", MMIO_ERROR, 0, MMIOERR_IOPROC_FAILED, 0},
    };
    MMIOINFO info{};
    info.fccIOProc = kToy;
    HMMIO h = mmioOpen(Name(kClipBin), &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    char header[40];
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        toy().lHeaderAnswer = row.lAnswer;
        toy().ulHeaderError = row.ulError;
        // One handle serves all rows, so an error like 6510 could otherwise linger and show up in
        // the next row, which expects the default code.
        mmioSendMessage(h, kToySetError, 0, 0);  // start from no error

        LONG got = 123;
        // The size is 39 here and 40 for the set call, so the two requests can be told apart. In
        // the first row the answer 40 exceeds the 39 asked for and still comes back unclipped.
        EXPECT_EQ(mmioGetHeader(h, header, 39, &got, 0, 0), row.ulExpected);
        EXPECT_EQ(got, row.lExpected);
        EXPECT_EQ(toy().usLastMsg, MMIOM_GETHEADER);
        EXPECT_EQ(toy().lLastParam1, reinterpret_cast<intptr_t>(header));
        EXPECT_EQ(toy().lLastParam2, 39);

        LONG put = 123;
        EXPECT_EQ(mmioSetHeader(h, header, 40, &put, 0, 0), row.ulExpected);
        EXPECT_EQ(put, row.lExpected);
        EXPECT_EQ(toy().usLastMsg, MMIOM_SETHEADER);
        EXPECT_EQ(toy().lLastParam1, reinterpret_cast<intptr_t>(header));
        EXPECT_EQ(toy().lLastParam2, 40);

        LONG len = 123;
        EXPECT_EQ(mmioQueryHeaderLength(h, &len, 0, 0), row.ulExpected);
        EXPECT_EQ(len, row.lExpected);
        EXPECT_EQ(toy().usLastMsg, MMIOM_QUERYHEADERLENGTH);
    }
    EXPECT_EQ(mmioClose(h, 0), 0);
}

// No handle is involved: the FOURCC in the format info alone selects the IOProc.
TEST_F(MmioCalls, FormatNameComesFromTheIOProcNamedInTheFormatInfo) {
    MMFORMATINFO fmt{};
    fmt.fccIOProc = kToy;
    char name[32] = {};
    // Works both ways: the buffer size 32 goes in and reaches the toy as the second parameter, and
    // the length of the name comes out.
    LONG len = sizeof name;
    EXPECT_EQ(mmioGetFormatName(&fmt, name, &len, 0, 0), 0UL);
    EXPECT_EQ(len, static_cast<LONG>(sizeof kToyFormatName));
    EXPECT_STREQ(name, kToyFormatName);
    EXPECT_EQ(toy().pLastInfo, nullptr) << "no file: no record";
    EXPECT_EQ(toy().lLastParam2, 32);

    len = 4;  // too short for this toy
    EXPECT_EQ(mmioGetFormatName(&fmt, name, &len, 0, 0), MMIOERR_IOPROC_FAILED);
    EXPECT_EQ(len, 0);

    fmt.fccIOProc = kUnknown;
    // The failed call above left 0 here, so the size has to be set again.
    len = sizeof name;
    EXPECT_EQ(mmioGetFormatName(&fmt, name, &len, 0, 0), MMIOERR_NO_IOPROC);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(mmioGetFormatName(nullptr, name, &len, 0, 0), MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(mmioGetFormatName(&fmt, name, nullptr, 0, 0), MMIOERR_INVALID_PARAMETER);
}

// Identification goes by the toy's claim, and the storage system is worked out separately. A
// claimed name that exists nowhere therefore still succeeds and is reported as "DOS ".
TEST_F(MmioCalls, IdentifyFileNamesTheFormatAndTheStorageSystem) {
    const std::string hostToy = dir_.file("host.toy");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the table runs.
    std::ofstream(hostToy) << "x";
    struct Row {
        const char *label;
        // Holds its own copy, because dir_.file returns temporaries in some rows.
        std::string name;
        ULONG ulExpected;
        FOURCC fccStorage;
    };
    const Row rows[] = {
        {"memory file", kClipToy, 0, FOURCC_MEM},
        {"host file", hostToy, 0, FOURCC_DOS},
        {"claimed but nowhere", dir_.file("ghost.toy"), 0, FOURCC_DOS},
        {"not claimed", kClipBin, MMIOERR_NOT_IDENTIFIED, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        MMFORMATINFO fmt{};
        FOURCC storage = 0;
        EXPECT_EQ(mmioIdentifyFile(Name(row.name.c_str()), nullptr, &fmt, &storage, 0, 0), row.ulExpected);
        EXPECT_EQ(storage, row.fccStorage);
        EXPECT_EQ(fmt.fccIOProc, row.ulExpected == 0 ? kToy : 0);
        if (row.ulExpected == 0) {
            EXPECT_EQ(fmt.ulIOProcType, MMIO_IOPROC_FILEFORMAT);
            EXPECT_STREQ(fmt.szDefaultFormatExt, "TOY");
        }
        // Both outputs are optional, and leaving them out must not change the result.
        EXPECT_EQ(mmioIdentifyFile(Name(row.name.c_str()), nullptr, nullptr, nullptr, 0, 0), row.ulExpected);
    }
    EXPECT_EQ(mmioIdentifyFile(nullptr, nullptr, nullptr, nullptr, 0, 0), MMIOERR_INVALID_PARAMETER);
}

// The order of precedence is: a storage system named in the record, then a name that exists, then
// a buffer when there is no name or an empty one.
TEST_F(MmioCalls, StorageSystemOfAnExistingFile) {
    const std::string host = dir_.file("host.bin");
    std::ofstream(host) << "x";
    const std::string absent = dir_.file("absent.bin");
    char buffer[4] = "abc";
    MMIOINFO withBuffer{};
    withBuffer.pchBuffer = buffer;
    withBuffer.cchBuffer = 3;
    MMIOINFO withChild{};
    // Nothing is installed under this code here, and the row using it names an absent file, so the
    // answer is taken from the record without checking either.
    withChild.fccChildIOProc = mmioFOURCC('F', 'L', 'T', ' ');
    struct Row {
        const char *label;
        // Points into host and absent, which must outlive the loop and stay unmodified.
        const char *name;
        MMIOINFO *info;
        ULONG ulExpected;
        FOURCC fcc;
    };
    const Row rows[] = {
        {"memory file", kClipBin, nullptr, 0, FOURCC_MEM},
        {"host file", host.c_str(), nullptr, 0, FOURCC_DOS},
        {"host file, buffer given", host.c_str(), &withBuffer, 0, FOURCC_DOS},
        {"no such file", absent.c_str(), nullptr, MMIOERR_FILE_NOT_FOUND, 0},
        {"no name, buffer", nullptr, &withBuffer, 0, FOURCC_MEM},
        {"empty name, buffer", "", &withBuffer, 0, FOURCC_MEM},
        {"no name, no buffer", nullptr, nullptr, MMIOERR_INVALID_PARAMETER, 0},
        {"storage named in the record", absent.c_str(), &withChild, 0, withChild.fccChildIOProc},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FOURCC fcc = 0;
        EXPECT_EQ(mmioIdentifyStorageSystem(Name(row.name), row.info, &fcc), row.ulExpected);
        EXPECT_EQ(fcc, row.fcc);
    }
    // Unlike in mmioIdentifyFile, the FOURCC output is required here.
    EXPECT_EQ(mmioIdentifyStorageSystem(Name(kClipBin), nullptr, nullptr), MMIOERR_INVALID_PARAMETER);
}

// Creating differs from looking up in two ways: an absent name is fine and goes to "DOS ", and a
// buffer in the record leads to "MEM " even when a name is given.
TEST_F(MmioCalls, StorageSystemOfAFileToCreate) {
    const std::string absent = dir_.file("absent.bin");
    char buffer[4] = "abc";
    MMIOINFO withBuffer{};
    // cchBuffer stays 0: the pointer alone is enough to select memory.
    withBuffer.pchBuffer = buffer;
    MMIOINFO withChild{};
    withChild.fccChildIOProc = mmioFOURCC('F', 'L', 'T', ' ');
    struct Row {
        const char *label;
        const char *name;
        MMIOINFO *info;
        ULONG ulExpected;
        FOURCC fcc;
    };
    const Row rows[] = {
        {"new host file", absent.c_str(), nullptr, 0, FOURCC_DOS},
        {"memory file", kClipBin, nullptr, 0, FOURCC_MEM},
        {"buffer given", absent.c_str(), &withBuffer, 0, FOURCC_MEM},
        {"no name, buffer", nullptr, &withBuffer, 0, FOURCC_MEM},
        {"no name, no buffer", nullptr, nullptr, MMIOERR_INVALID_PARAMETER, 0},
        {"storage named in the record", absent.c_str(), &withChild, 0, withChild.fccChildIOProc},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FOURCC fcc = 0;
        EXPECT_EQ(mmioDetermineSSIOProc(Name(row.name), row.info, &fcc, nullptr), row.ulExpected);
        EXPECT_EQ(fcc, row.fcc);
    }
}

}  // namespace
}  // namespace wdftest
