// The fault-injecting storage system that other tests use to fail child
// calls one at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_storage.h"
#include "mmio.h"

namespace wdftest {
namespace {

// Runs mmio calls through the storage procedure registered under kFaultStorage and checks that a
// plan makes the chosen call fail or transfer only half, while other calls reach memory files. A
// test seeds a memory file, sets a plan, drives a handle and compares the answers with what the
// registry then holds. That last look goes by name through mmioMemFileGet, past the fault layer,
// so it is not counted. The plan and its counter belong to no handle: setting a plan before the
// open makes the open call 1, setting it afterwards starts the count at the next call.
HMMIO OpenThroughFaults(const char *name, ULONG flags, MMIOINFO *info) {
    *info = MMIOINFO{};
    info->fccIOProc = kFaultStorage;
    return mmioOpen(const_cast<char *>(name), info, flags);
}

std::string Contents(const char *name) {
    const LONG size = mmioMemFileGet(name, nullptr, 0);
    if (size < 0) return "<none>";
    std::string s(static_cast<size_t>(size), '\0');
    mmioMemFileGet(name, s.data(), size);
    return s;
}

class FaultStorageTest : public ::testing::Test {
protected:
    void SetUp() override { InstallFaultStorage(); }
    // The plan is cleared so that one left armed cannot hit the calls of the next test. The answer
    // of the removal is ignored because not every test creates the file.
    void TearDown() override {
        ClearFaultPlan();
        mmioMemFileRemove(kName);
    }
    static constexpr const char *kName = "fault-storage-test";
};

// One run of open, read 4, seek 0, write 2, close over "abcdefgh": the
// answer of each call in order (a failed open ends the run).
std::vector<LONG> RunFiveCalls(ULONG *pulOpenError) {
    std::vector<LONG> answers;
    MMIOINFO info;
    // The literal must stay equal to FaultStorageTest::kName, which is protected and so out of
    // reach for this free function.
    HMMIO h = OpenThroughFaults("fault-storage-test", MMIO_READWRITE, &info);
    *pulOpenError = info.ulErrorRet;
    answers.push_back(h != nullptr ? 0 : -1);
    if (h == nullptr) return answers;
    char buf[4];
    // From here on no failure ends the run. Later calls work from whatever position the failed one
    // left, and that decides where the write lands.
    answers.push_back(mmioRead(h, buf, 4));
    answers.push_back(mmioSeek(h, 0, MMIO_SEEK_SET));
    answers.push_back(mmioWrite(h, "XY", 2));
    // mmioClose answers an error code, not -1, so it is folded to the same 0 or -1 as the other
    // answers.
    answers.push_back(mmioClose(h, 0) == 0 ? 0 : -1);
    return answers;
}

TEST_F(FaultStorageTest, WithoutPlanPassesEverythingToMemoryFilesAndCounts) {
    ASSERT_EQ(mmioMemFileSet(kName, "abcdefgh", 8), 0UL);
    ULONG ulOpenError = 0;
    EXPECT_EQ(RunFiveCalls(&ulOpenError), (std::vector<LONG>{0, 4, 0, 2, 0}));
    EXPECT_EQ(Contents(kName), "XYcdefgh");
    EXPECT_EQ(FaultCallCount(), 5UL);
    // Five calls in all and one of each message: together the two checks rule out a call counted
    // twice under one message and not at all under another.
    const USHORT messages[] = {MMIOM_OPEN, MMIOM_READ, MMIOM_SEEK, MMIOM_WRITE, MMIOM_CLOSE};
    for (USHORT msg : messages) {
        EXPECT_EQ(FaultCallCount(msg), 1UL) << "message " << msg;
    }
    EXPECT_FALSE(FaultTriggered());
}

TEST_F(FaultStorageTest, FailsExactlyTheKthCallForEveryK) {
    const std::vector<LONG> clean{0, 4, 0, 2, 0};
    // What the file holds after a run that failed call k.
    const char *const contentsAfter[] = {"abcdefgh", "XYcdefgh", "abcdXYgh", "abcdefgh", "XYcdefgh"};
    for (ULONG k = 1; k <= clean.size(); ++k) {
        SCOPED_TRACE("failing call " + std::to_string(k));
        ASSERT_EQ(mmioMemFileSet(kName, "abcdefgh", 8), 0UL);
        // Made anew in each pass, so the count starts again at 1 with the open, and the plan is
        // gone before the next k.
        FaultPlanGuard guard({k, FaultPlan::Kind::Fail});
        ULONG ulOpenError = 0;
        std::vector<LONG> expected = clean;
        expected[k - 1] = -1;
        // A failed open ends the run, so its -1 is the only answer left.
        if (k == 1) expected.resize(1);
        EXPECT_EQ(RunFiveCalls(&ulOpenError), expected);
        EXPECT_TRUE(FaultTriggered());
        if (k == 1) {
            EXPECT_EQ(ulOpenError, kFaultError);
        }
        // With k = 2 the failed read leaves position 0, and XY lands at the start as usual. With k
        // = 3 the seek back fails after 4 bytes were read, so XY lands at offset 4: "abcdXYgh".
        // With k = 5 the write was done before the close failed.
        EXPECT_EQ(Contents(kName), contentsAfter[k - 1]);
    }
}

TEST_F(FaultStorageTest, FailedCallLeavesErrorAndPosition) {
    ASSERT_EQ(mmioMemFileSet(kName, "abcdefgh", 8), 0UL);
    MMIOINFO info;
    HMMIO h = OpenThroughFaults(kName, MMIO_READ, &info);
    ASSERT_NE(h, nullptr);
    SetFaultPlan({1, FaultPlan::Kind::Fail, MMIOM_READ});
    char buf[8] = {};
    EXPECT_EQ(mmioRead(h, buf, 2), -1);
    EXPECT_EQ(mmioGetLastError(h), kFaultError);
    // Kind::Fail hits one call only, and the failed read did not move the position, so the same
    // two bytes are still to come.
    EXPECT_EQ(mmioRead(h, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_F(FaultStorageTest, FailedCloseStillReleasesTheFile) {
    ASSERT_EQ(mmioMemFileSet(kName, "abc", 3), 0UL);
    MMIOINFO info;
    HMMIO h = OpenThroughFaults(kName, MMIO_READ, &info);
    ASSERT_NE(h, nullptr);
    SetFaultPlan({1, FaultPlan::Kind::Fail, MMIOM_CLOSE});
    // mmioClose answers a USHORT, so the expected error is narrowed the same way before comparing.
    EXPECT_EQ(mmioClose(h, 0), static_cast<USHORT>(kFaultError));
    EXPECT_TRUE(FaultTriggered());
    // Leak detection in the sanitizer run checks that the file was freed.
}

TEST_F(FaultStorageTest, ShortReadTransfersHalfOfTheChosenRead) {
    ASSERT_EQ(mmioMemFileSet(kName, "0123456789abcdef", 16), 0UL);
    MMIOINFO info;
    HMMIO h = OpenThroughFaults(kName, MMIO_READ, &info);
    ASSERT_NE(h, nullptr);
    // Seeks in between do not count: the plan counts reads.
    SetFaultPlan({2, FaultPlan::Kind::ShortRead});
    char buf[16] = {};
    EXPECT_EQ(mmioRead(h, buf, 4), 4);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_CUR), 4);
    // The second read starts at 4 and gets 6 / 2 = 3 bytes. The position moves by those 3, not by
    // 6, so the next read starts at 7 with "789a".
    EXPECT_EQ(mmioRead(h, buf, 6), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(mmioRead(h, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "789a");
    EXPECT_TRUE(FaultTriggered());
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_F(FaultStorageTest, ShortWriteWritesHalfOfTheChosenWrite) {
    MMIOINFO info;
    HMMIO h = OpenThroughFaults(kName, MMIO_CREATE | MMIO_WRITE, &info);
    ASSERT_NE(h, nullptr);
    SetFaultPlan({1, FaultPlan::Kind::ShortWrite});
    EXPECT_EQ(mmioWrite(h, "abcdef", 6), 3);
    // The short write advanced the position by 3 only, so XY follows "abc" directly.
    EXPECT_EQ(mmioWrite(h, "XY", 2), 2);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(Contents(kName), "abcXY");
}

TEST_F(FaultStorageTest, FailEveryWriteFailsWritesOnlyFromTheChosenCall) {
    ASSERT_EQ(mmioMemFileSet(kName, "abcd", 4), 0UL);
    MMIOINFO info;
    // Set before the open so that the open counts as call 1.
    SetFaultPlan({3, FaultPlan::Kind::FailEveryWrite});
    HMMIO h = OpenThroughFaults(kName, MMIO_READWRITE, &info);  // call 1
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioWrite(h, "A", 1), 1);  // call 2
    char buf[4];
    EXPECT_EQ(mmioRead(h, buf, 1), 1);   // call 3: not a write
    // The first write at or after call 3. The read that was call 3 passed, since this kind spares
    // other messages though it counts them.
    EXPECT_EQ(mmioWrite(h, "C", 1), -1);
    EXPECT_EQ(mmioWrite(h, "D", 1), -1);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), 0);
    EXPECT_EQ(mmioRead(h, buf, 4), 4);
    EXPECT_EQ(mmioClose(h, 0), 0);
    // "A" replaced the first byte. The failed writes left "bcd" untouched, and the seek and read
    // after them still worked.
    EXPECT_EQ(Contents(kName), "Abcd");
}

TEST_F(FaultStorageTest, FailEveryFailsAllCallsFromTheChosenOne) {
    ASSERT_EQ(mmioMemFileSet(kName, "abcd", 4), 0UL);
    MMIOINFO info;
    SetFaultPlan({3, FaultPlan::Kind::FailEvery});
    HMMIO h = OpenThroughFaults(kName, MMIO_READWRITE, &info);
    ASSERT_NE(h, nullptr);
    char buf[4];
    EXPECT_EQ(mmioRead(h, buf, 1), 1);
    // Call 3, after the open and the read. From here the close fails as well.
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), -1);
    EXPECT_EQ(mmioRead(h, buf, 1), -1);
    EXPECT_EQ(mmioWrite(h, "x", 1), -1);
    EXPECT_NE(mmioClose(h, 0), 0);
    EXPECT_EQ(Contents(kName), "abcd");
}

TEST_F(FaultStorageTest, MessageFilterPicksTheKthCallOfThatMessage) {
    ASSERT_EQ(mmioMemFileSet(kName, "abcd", 4), 0UL);
    MMIOINFO info;
    // With a message named, k counts only calls of that message: the open and the read below do
    // not bring the failure closer.
    SetFaultPlan({2, FaultPlan::Kind::Fail, MMIOM_SEEK});
    HMMIO h = OpenThroughFaults(kName, MMIO_READ, &info);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioSeek(h, 1, MMIO_SEEK_SET), 1);
    char buf[1];
    EXPECT_EQ(mmioRead(h, buf, 1), 1);
    EXPECT_EQ(mmioSeek(h, 3, MMIO_SEEK_SET), -1);
    // The third seek passes, as the plan was used up by the second.
    EXPECT_EQ(mmioSeek(h, 3, MMIO_SEEK_SET), 3);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_F(FaultStorageTest, OtherMessagesPassUncountedAndGuardClearsThePlan) {
    ASSERT_EQ(mmioMemFileSet(kName, "abcd", 4), 0UL);
    MMIOINFO info;
    HMMIO h = OpenThroughFaults(kName, MMIO_READ, &info);
    ASSERT_NE(h, nullptr);
    {
        // Armed to fail from the first counted call on, so the unsupported-message error below, in
        // place of kFaultError, shows that the plan left this message alone. The inner block ends
        // the guard before the read that must succeed.
        FaultPlanGuard guard({1, FaultPlan::Kind::FailEvery});
        EXPECT_EQ(mmioSendMessage(h, 0x7001, 0, 0), -1);
        EXPECT_EQ(mmioGetLastError(h), MMIOERR_UNSUPPORTED_MESSAGE);
        EXPECT_EQ(FaultCallCount(), 0UL);
        EXPECT_FALSE(FaultTriggered());
    }
    char buf[4];
    EXPECT_EQ(mmioRead(h, buf, 4), 4);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_F(FaultStorageTest, IsInstalledAsStorageSystemAndReinstallsAfterRemoval) {
    PMMIOPROC proc = mmioInstallIOProc(kFaultStorage, nullptr, MMIO_FINDPROC);
    ASSERT_NE(proc, nullptr);
    MMFORMATINFO fmt{};
    EXPECT_EQ(proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(&fmt), 0), 0);
    EXPECT_EQ(fmt.fccIOProc, kFaultStorage);
    EXPECT_EQ(fmt.ulIOProcType, MMIO_IOPROC_STORAGESYSTEM);
    EXPECT_EQ(mmioInstallIOProc(kFaultStorage, nullptr, MMIO_REMOVEPROC), proc);
    InstallFaultStorage();
    EXPECT_EQ(mmioInstallIOProc(kFaultStorage, nullptr, MMIO_FINDPROC), proc);
    // Installing over an installed procedure must not add a second entry. If it did, the lookup
    // after the single removal below would still find one.
    InstallFaultStorage();
    EXPECT_EQ(mmioInstallIOProc(kFaultStorage, nullptr, MMIO_REMOVEPROC), proc);
    EXPECT_EQ(mmioInstallIOProc(kFaultStorage, nullptr, MMIO_FINDPROC), nullptr) << "installed twice";
    // Leaves the procedure installed, as SetUp had it.
    InstallFaultStorage();
}

}  // namespace
}  // namespace wdftest
