// The kernel stand-in: memory objects, their live count, failing a chosen
// memory call, and the code page calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "oskernel_test.h"

namespace wdftest {
namespace {

// Checks the memory object calls and the code page calls against fixed answers. Memory tests
// reserve with DosAllocMem, commit with DosSetMem and release with DosFreeMem, and measure the
// live count against the one taken in SetUp, so objects held from before do not matter. The armed
// failure and the process code page outlast a test, so TearDown switches the one off and sets the
// other back to 1208 before it looks for leaked objects.
constexpr ULONG kAllocFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE;
// DosSetMem refuses flags without PAG_COMMIT, as BadArgumentsAreRefused shows with PAG_DEFAULT
// alone.
constexpr ULONG kCommitFlags = PAG_COMMIT | PAG_DEFAULT;

class Kernel : public ::testing::Test {
protected:
    void SetUp() override { liveAtStart_ = DosTestLiveMemObjects(); }
    void TearDown() override {
        DosTestFailMemCall(0, 0);
        DosSetProcessCp(1208);
        EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_);
    }
    LONG liveAtStart_ = 0;
};

TEST_F(Kernel, ObjectsAreCountedWhileAlive) {
    std::vector<PVOID> objects;
    for (ULONG size : {1U, 16U, 4096U, 100000U}) {
        PVOID p = nullptr;
        ASSERT_EQ(DosAllocMem(&p, size, kAllocFlags), NO_ERROR);
        ASSERT_EQ(DosSetMem(p, size, kCommitFlags), NO_ERROR);
        // Writes the whole object, so a size that was not fully usable could show up here.
        std::memset(p, 0x5A, size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0U) << "objects are aligned";
        objects.push_back(p);
        EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_ + static_cast<LONG>(objects.size()));
    }
    for (PVOID p : objects) EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_);
}

TEST_F(Kernel, BadArgumentsAreRefused) {
    PVOID p = nullptr;
    EXPECT_EQ(DosAllocMem(nullptr, 16, kAllocFlags), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&p, 0, kAllocFlags), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&p, 16, PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetMem(nullptr, 16, kCommitFlags), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosFreeMem(nullptr), ERROR_INVALID_ADDRESS);
    ASSERT_EQ(DosAllocMem(&p, 16, kAllocFlags), NO_ERROR);
    // The limit is the exact size asked for: 17 bytes are refused on a 16-byte object, with no
    // rounding up to a page.
    EXPECT_EQ(DosSetMem(p, 17, kCommitFlags), ERROR_INVALID_PARAMETER) << "more than reserved";
    EXPECT_EQ(DosSetMem(p, 0, kCommitFlags), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetMem(p, 16, PAG_DEFAULT), ERROR_INVALID_PARAMETER) << "no commit flag";
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_) << "refused calls reserve nothing";
}

TEST_F(Kernel, FailsTheChosenMemoryCall) {
    // k counts DosAllocMem and DosSetMem calls from the arming call on. The
    // four calls are independent: commit X, reserve, commit Y, reserve.
    constexpr APIRET kOk = NO_ERROR;
    constexpr APIRET kNoMem = ERROR_NOT_ENOUGH_MEMORY;
    // k = 0 disarms. A nonzero fEvery makes the k-th call and all later ones fail, otherwise only
    // the k-th does.
    struct Row {
        const char *label;
        ULONG k;
        ULONG fEvery;
        APIRET expected[4];
    };
    const Row rows[] = {
        {"first", 1, 0, {kNoMem, kOk, kOk, kOk}},
        {"second", 2, 0, {kOk, kNoMem, kOk, kOk}},
        {"fourth", 4, 0, {kOk, kOk, kOk, kNoMem}},
        {"every from the second", 2, 1, {kOk, kNoMem, kNoMem, kNoMem}},
        {"off", 0, 0, {kOk, kOk, kOk, kOk}},
        {"beyond the calls made", 5, 0, {kOk, kOk, kOk, kOk}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        PVOID x = nullptr, y = nullptr, p1 = nullptr, p2 = nullptr;
        // Both objects are reserved before arming, so the two commits have something to work on
        // even when the reservation between them fails.
        ASSERT_EQ(DosAllocMem(&x, 64, kAllocFlags), NO_ERROR);
        ASSERT_EQ(DosAllocMem(&y, 64, kAllocFlags), NO_ERROR);
        const LONG liveBefore = DosTestLiveMemObjects();
        DosTestFailMemCall(row.k, row.fEvery);
        // A braced list is evaluated from left to right, which fixes these as calls 1 to 4. As
        // function arguments their order would be open.
        const APIRET got[4] = {DosSetMem(x, 64, kCommitFlags), DosAllocMem(&p1, 64, kAllocFlags),
                               DosSetMem(y, 64, kCommitFlags), DosAllocMem(&p2, 64, kAllocFlags)};
        // Disarmed before the checks, so that "every from the second" cannot reach the
        // reservations of the next row.
        DosTestFailMemCall(0, 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], row.expected[i]) << "call " << i + 1;
        // In the row "second" only the last reservation succeeds, giving 1; in "every from the
        // second" both fail, giving 0. Commits never change the live count.
        const LONG reserved = (got[1] == kOk) + (got[3] == kOk);
        EXPECT_EQ(DosTestLiveMemObjects(), liveBefore + reserved) << "a failed reservation holds nothing";
        if (got[1] == kOk) DosFreeMem(p1);
        if (got[3] == kOk) DosFreeMem(p2);
        DosFreeMem(x);
        DosFreeMem(y);
    }
}

TEST_F(Kernel, CallCountCountsAllocationsAndCommits) {
    // The counter is not reset between tests, so only the difference is compared.
    const ULONG before = DosTestMemCallCount();
    PVOID p = nullptr;
    ASSERT_EQ(DosAllocMem(&p, 8, kAllocFlags), NO_ERROR);
    ASSERT_EQ(DosSetMem(p, 8, kCommitFlags), NO_ERROR);
    ASSERT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(DosTestMemCallCount() - before, 2U) << "frees are not counted";
}

TEST_F(Kernel, CodePages) {
    ULONG cp[1] = {0};
    ULONG cb = 0;
    ASSERT_EQ(DosQueryCp(sizeof cp, cp, &cb), NO_ERROR);
    EXPECT_EQ(cp[0], 1208U);
    // The size comes back in bytes: one ULONG entry is 4.
    EXPECT_EQ(cb, 4U);
    CHAR ranges[8];
    ASSERT_EQ(DosQueryDBCSEnv(sizeof ranges, nullptr, ranges), NO_ERROR);
    // Code page 1208 has no lead byte ranges, so the list is just the closing pair of zeros.
    EXPECT_EQ(ranges[0], 0);
    EXPECT_EQ(ranges[1], 0);

    ASSERT_EQ(DosSetProcessCp(932), NO_ERROR);
    ASSERT_EQ(DosQueryCp(sizeof cp, cp, &cb), NO_ERROR);
    EXPECT_EQ(cp[0], 932U);
    ASSERT_EQ(DosQueryDBCSEnv(sizeof ranges, nullptr, ranges), NO_ERROR);
    // Two ranges, 0x80 to 0x9E and 0xE0 to 0xFC, then the closing pair: 6 bytes. A buffer of 4
    // would hold the ranges but not their end, so it is refused below. The bytes are compared with
    // memcmp because CHAR may be signed.
    const unsigned char expected[6] = {0x80, 0x9E, 0xE0, 0xFC, 0, 0};
    EXPECT_EQ(std::memcmp(ranges, expected, 6), 0);
    EXPECT_EQ(DosQueryDBCSEnv(4, nullptr, ranges), ERROR_INVALID_PARAMETER) << "no room for the closing pair";

    EXPECT_EQ(DosSetProcessCp(850), ERROR_INVALID_PARAMETER);
    // Two bytes cannot hold even one 4-byte entry.
    EXPECT_EQ(DosQueryCp(2, cp, &cb), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSleep(0), NO_ERROR);
}

}  // namespace
}  // namespace wdftest
