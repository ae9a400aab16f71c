// Memory objects as the kernel stand-in keeps them: a released object is
// handed out again for the same size (except under AddressSanitizer, which
// must still see a use after release), the live count and the call count
// stay exact with many threads and threads that end, and an armed failure
// counts the calls of every thread.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "oskernel_test.h"

#if defined(__SANITIZE_ADDRESS__)
#define WDF_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WDF_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace wdftest {
namespace {

constexpr ULONG kAllocFlags = PAG_READ | PAG_WRITE;
constexpr ULONG kCommitFlags = PAG_COMMIT | PAG_DEFAULT;

#ifdef WDF_TEST_ADDRESS_SANITIZER
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Reserves and commits cb bytes, filled with fill; null on failure.
PVOID TakeObject(ULONG cb, unsigned char fill) {
    PVOID p = nullptr;
    if (DosAllocMem(&p, cb, kAllocFlags) != NO_ERROR) return nullptr;
    if (DosSetMem(p, cb, kCommitFlags) != NO_ERROR) {
        DosFreeMem(p);
        return nullptr;
    }
    std::memset(p, fill, cb);
    return p;
}

bool HoldsOnly(const void *p, ULONG cb, unsigned char fill) {
    const auto *bytes = static_cast<const unsigned char *>(p);
    for (ULONG i = 0; i < cb; ++i) {
        if (bytes[i] != fill) return false;
    }
    return true;
}

class MemoryObjects : public ::testing::Test {
protected:
    void SetUp() override { liveAtStart_ = DosTestLiveMemObjects(); }
    void TearDown() override {
        DosTestFailMemCall(0, 0);
        EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_);
    }
    LONG liveAtStart_ = 0;
};

// Sizes at the edges of what is kept for reuse: the smallest, a block of
// the read path (4096 bytes of PCM and the slack), and the largest kept.
TEST_F(MemoryObjects, AReleasedObjectIsHandedOutAgainForTheSameSize) {
    for (ULONG cb : {1U, 48U, 49U, 5096U, 1048560U}) {
        SCOPED_TRACE("size " + std::to_string(cb));
        PVOID first = TakeObject(cb, 0x11);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(DosFreeMem(first), NO_ERROR);
        PVOID again = TakeObject(cb, 0x22);
        ASSERT_NE(again, nullptr);
        if (kSanitized) {
            EXPECT_NE(again, first) << "AddressSanitizer builds give every object back to the heap";
        } else {
            EXPECT_EQ(again, first);
        }
        // A reused object keeps the size it was reserved with, not that of
        // the memory behind it.
        EXPECT_EQ(DosSetMem(again, cb + 1, kCommitFlags), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSetMem(again, cb, kCommitFlags), NO_ERROR);
        EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_ + 1);
        ASSERT_EQ(DosFreeMem(again), NO_ERROR);
    }
}

TEST_F(MemoryObjects, ObjectsTooLargeToKeepHaveTheirSizeToo) {
    for (ULONG cb : {1048561U, 3U << 20}) {
        SCOPED_TRACE("size " + std::to_string(cb));
        PVOID p = TakeObject(cb, 0x33);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(DosSetMem(p, cb + 1, kCommitFlags), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_ + 1);
        ASSERT_EQ(DosFreeMem(p), NO_ERROR);
    }
}

// Many objects of one size released and taken again: never one base twice,
// never bytes of one in another.
TEST_F(MemoryObjects, KeptObjectsAreHandedOutOnceEach) {
    constexpr ULONG kSize = 1300;
    constexpr int kCount = 40;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<PVOID> objects;
        for (int i = 0; i < kCount; ++i) {
            PVOID p = TakeObject(kSize, static_cast<unsigned char>(i));
            ASSERT_NE(p, nullptr);
            objects.push_back(p);
        }
        EXPECT_EQ(std::set<PVOID>(objects.begin(), objects.end()).size(), objects.size());
        for (int i = 0; i < kCount; ++i) {
            EXPECT_TRUE(HoldsOnly(objects[static_cast<size_t>(i)], kSize, static_cast<unsigned char>(i))) << i;
        }
        EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_ + kCount);
        for (PVOID p : objects) ASSERT_EQ(DosFreeMem(p), NO_ERROR);
    }
}

#ifdef WDF_TEST_ADDRESS_SANITIZER
TEST_F(MemoryObjects, AUseAfterReleaseIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile unsigned char *>(TakeObject(5096, 0x44));
            DosFreeMem(const_cast<unsigned char *>(p));
            PVOID again = TakeObject(5096, 0x55);  // would be the same memory if it were reused
            static_cast<void>(again);
            std::printf("%d\n", p[100]);
        },
        "use-after-free");
}
#else
TEST_F(MemoryObjects, AUseAfterReleaseIsCaught) {
    GTEST_SKIP() << "not an AddressSanitizer build: released objects are kept for reuse";
}
#endif

// Eight threads take and release objects of several sizes; half of what
// each takes is released by the next thread. Every object holds its
// owner's bytes until it is released, and the counts come out exact.
TEST_F(MemoryObjects, ManyThreadsKeepCountsExactAndObjectsApart) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    constexpr std::array<ULONG, 5> kSizes = {24, 1300, 5096, 20000, 70000};
    struct Handed {
        PVOID p;
        ULONG cb;
        unsigned char fill;
    };
    std::array<std::mutex, kThreads> locks;
    std::array<std::vector<Handed>, kThreads> inboxes;
    std::array<int, kThreads> badObjects{};
    std::array<ULONG, kThreads> calls{};
    const ULONG callsBefore = DosTestMemCallCount();

    auto worker = [&](int t) {
        std::vector<Handed> held;
        for (int round = 0; round < kRounds; ++round) {
            const ULONG cb = kSizes[static_cast<size_t>(round + t) % kSizes.size()];
            const auto fill = static_cast<unsigned char>(t * 31 + round);
            PVOID p = TakeObject(cb, fill);
            calls[static_cast<size_t>(t)] += 2;
            if (p == nullptr) {
                ++badObjects[static_cast<size_t>(t)];
                continue;
            }
            held.push_back({p, cb, fill});
            if (held.size() < 4) continue;
            const Handed mine = held.front();
            held.erase(held.begin());
            if (round % 2 == 0) {
                std::lock_guard<std::mutex> lock(locks[static_cast<size_t>((t + 1) % kThreads)]);
                inboxes[static_cast<size_t>((t + 1) % kThreads)].push_back(mine);
            } else {
                held.push_back(mine);
            }
            std::vector<Handed> received;
            {
                std::lock_guard<std::mutex> lock(locks[static_cast<size_t>(t)]);
                received.swap(inboxes[static_cast<size_t>(t)]);
            }
            held.insert(held.end(), received.begin(), received.end());
            while (held.size() > 4) {
                const Handed h = held.back();
                held.pop_back();
                if (!HoldsOnly(h.p, h.cb, h.fill)) ++badObjects[static_cast<size_t>(t)];
                DosFreeMem(h.p);
            }
        }
        for (const Handed &h : held) {
            if (!HoldsOnly(h.p, h.cb, h.fill)) ++badObjects[static_cast<size_t>(t)];
            DosFreeMem(h.p);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (const Handed &h : inboxes[static_cast<size_t>(t)]) {
            EXPECT_TRUE(HoldsOnly(h.p, h.cb, h.fill));
            DosFreeMem(h.p);
        }
        EXPECT_EQ(badObjects[static_cast<size_t>(t)], 0) << "thread " << t;
    }
    ULONG expectedCalls = 0;
    for (ULONG c : calls) expectedCalls += c;
    EXPECT_EQ(DosTestMemCallCount() - callsBefore, expectedCalls);
}

// A thread that ends still counts: the objects it took and did not release,
// those of others it released, and its calls.
TEST_F(MemoryObjects, CountsOutliveTheThreadThatMadeThem) {
    PVOID mine[2] = {TakeObject(100, 1), TakeObject(5096, 2)};
    ASSERT_NE(mine[0], nullptr);
    ASSERT_NE(mine[1], nullptr);
    const ULONG callsBefore = DosTestMemCallCount();
    std::vector<PVOID> theirs;
    std::thread([&] {
        for (PVOID p : mine) DosFreeMem(p);
        for (ULONG cb : {100U, 5096U, 300000U}) theirs.push_back(TakeObject(cb, 3));
    }).join();
    EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_ + 3) << "two released, three taken";
    EXPECT_EQ(DosTestMemCallCount() - callsBefore, 6U);
    for (PVOID p : theirs) {
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(HoldsOnly(p, 100, 3));
        EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    }
}

// The k-th call from the arming counts every thread's calls, and the call
// count goes on across arming and disarming.
TEST_F(MemoryObjects, AnArmedFailureCountsTheCallsOfOtherThreads) {
    struct Row {
        const char *label;
        ULONG k;
        ULONG fEvery;
        bool fails[5];
    };
    const Row rows[] = {
        {"third", 3, 0, {false, false, true, false, false}},
        {"every from the fourth", 4, 1, {false, false, false, true, true}},
        {"beyond the calls made", 6, 0, {false, false, false, false, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const ULONG callsBefore = DosTestMemCallCount();
        DosTestFailMemCall(row.k, row.fEvery);
        std::vector<PVOID> objects(5, nullptr);
        std::vector<APIRET> answers(5, NO_ERROR);
        // The calls come from two threads, one after the other.
        std::thread([&] {
            for (size_t i = 0; i < 2; ++i) answers[i] = DosAllocMem(&objects[i], 64, kAllocFlags);
        }).join();
        std::thread([&] {
            for (size_t i = 2; i < 5; ++i) answers[i] = DosAllocMem(&objects[i], 64, kAllocFlags);
        }).join();
        DosTestFailMemCall(0, 0);
        PVOID after = nullptr;
        EXPECT_EQ(DosAllocMem(&after, 64, kAllocFlags), NO_ERROR) << "disarmed";
        DosFreeMem(after);
        EXPECT_EQ(DosTestMemCallCount() - callsBefore, 6U);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(answers[i], row.fails[i] ? ERROR_NOT_ENOUGH_MEMORY : NO_ERROR) << "call " << i + 1;
            EXPECT_EQ(objects[i] == nullptr, row.fails[i]) << "call " << i + 1;
            if (objects[i] != nullptr) DosFreeMem(objects[i]);
        }
    }
}

}  // namespace
}  // namespace wdftest
