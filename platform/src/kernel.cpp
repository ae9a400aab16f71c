// Kernel stand-in: memory objects, time slice and code page.
//
// A memory object is one heap allocation with a 16-byte prefix that records
// its size, its size class and whether it is committed, so that DosSetMem
// and DosFreeMem can check the base they are given.
//
// The read path takes and releases two objects per block it decodes, on
// every thread that decodes, so the calls must cost next to nothing:
//  - each thread keeps the objects it releases, by size class, and hands
//    them out again, so that the heap does not grow and trim its arenas
//    (mmap and mprotect, under the kernel's address-space lock) per block;
//  - the live count and the call count are kept per thread, in counters
//    that only their thread writes, and summed when a test asks;
//  - only an armed fault injection makes the calls count in one shared
//    counter, so that "the k-th call from now on" stays exact process wide.
// AddressSanitizer builds release every object to the heap at once, so that
// a use after release is still caught.
#include "oskernel.h"
#include "oskernel_test.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define MMIO_KERNEL_REUSES_OBJECTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MMIO_KERNEL_REUSES_OBJECTS 0
#endif
#endif
#ifndef MMIO_KERNEL_REUSES_OBJECTS
#define MMIO_KERNEL_REUSES_OBJECTS 1
#endif

namespace {

constexpr ULONG kObjectMagic = 0x4D4F424AU;  // "JBOM"
constexpr ULONG kFreedMagic = 0x44454546U;

struct alignas(16) ObjectPrefix {
    ULONG ulMagic;
    ULONG ulSize;
    ULONG fCommitted;
    ULONG ulClass;  // the size class of the allocation, or kNoClass
};
static_assert(sizeof(ObjectPrefix) == 16, "objects stay 16-byte aligned");

// Size classes of whole allocations (prefix included): 64 bytes, then four
// steps per power of two up to 1 MiB, so an object wastes at most a fifth
// of its size. Larger objects are rare and go straight back to the heap.
constexpr bool kReuseObjects = MMIO_KERNEL_REUSES_OBJECTS != 0;
constexpr ULONG kNoClass = 0xFFFFFFFFU;
constexpr size_t kSmallestClassBytes = 64;
constexpr unsigned kSmallestClassShift = 6;
constexpr unsigned kStepsPerDoubling = 4;
constexpr size_t kLargestClassBytes = size_t{1} << 20;
constexpr ULONG kClassCount = 1 + (20 - kSmallestClassShift) * kStepsPerDoubling;
// What a thread keeps: a few objects of each size it uses (the read path
// holds two at a time), and not much memory in all.
constexpr unsigned kKeptPerClass = 8;
constexpr size_t kKeptBytesPerThread = size_t{4} << 20;

ULONG ClassOf(size_t cbTotal) {
    if (cbTotal <= kSmallestClassBytes) return 0;
    // 2^shift < cbTotal <= 2^(shift + 1)
    const auto shift = static_cast<unsigned>(std::bit_width(cbTotal - 1) - 1);
    const size_t step = size_t{1} << (shift - 2);
    const size_t steps = (cbTotal - (size_t{1} << shift) + step - 1) / step;  // 1 .. 4
    return static_cast<ULONG>(1 + (shift - kSmallestClassShift) * kStepsPerDoubling + steps - 1);
}

constexpr size_t ClassBytesOf(ULONG ulClass) {
    if (ulClass == 0) return kSmallestClassBytes;
    const unsigned shift = kSmallestClassShift + (ulClass - 1) / kStepsPerDoubling;
    const size_t steps = (ulClass - 1) % kStepsPerDoubling + 1;
    return (size_t{1} << shift) + steps * (size_t{1} << (shift - 2));
}

struct ClassTable {
    size_t acb[kClassCount];
    constexpr ClassTable() : acb() {
        for (ULONG ulClass = 0; ulClass < kClassCount; ++ulClass) acb[ulClass] = ClassBytesOf(ulClass);
    }
};
constexpr ClassTable kClassTable;
static_assert(kClassTable.acb[kClassCount - 1] == kLargestClassBytes, "the classes reach the largest kept size");

size_t ClassBytes(ULONG ulClass) { return kClassTable.acb[ulClass]; }

// A thread's counters and the objects it keeps. Only the thread writes its
// counters (relaxed, no read-modify-write); a test's query reads them all.
struct ThreadCache {
    std::atomic<int64_t> llLive{0};
    std::atomic<uint64_t> ullCalls{0};
    ThreadCache *pPrev = nullptr;
    ThreadCache *pNext = nullptr;
    // Kept objects of each class, linked through their first payload bytes.
    ObjectPrefix *apKept[kClassCount] = {};
    unsigned acKept[kClassCount] = {};
    size_t cbKept = 0;
};

// The registry of the threads' caches, and what the threads that have ended
// (or have no cache) counted. Calls under an armed failure count in
// g_sharedCalls, which the failure's position refers to.
std::mutex g_threadsLock;
ThreadCache *g_threads = nullptr;
std::atomic<int64_t> g_sharedLive{0};
std::atomic<uint64_t> g_sharedCalls{0};
std::atomic<bool> g_failArmed{false};
std::atomic<uint64_t> g_failAt{0};
std::atomic<bool> g_failEvery{false};
std::atomic<ULONG> g_processCp{CODEPAGE_UTF8};

// Trivially destructible, so that it still answers while the thread's
// other thread_local objects are destroyed (their destructors may release
// objects after the cache is gone). Initial-exec: every memory call reads
// it, and the general model costs a call into the dynamic linker each time;
// the 16 bytes fit the static TLS that glibc keeps for libraries loaded
// later with dlopen.
struct ThreadSlot {
    ThreadCache *pCache;
    bool fEnded;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadSlot t_slot{nullptr, false};

// A kept object's first bytes behind its prefix hold the next kept one.
ObjectPrefix *NextKept(ObjectPrefix *prefix) {
    ObjectPrefix *next;
    std::memcpy(&next, reinterpret_cast<const unsigned char *>(prefix + 1), sizeof(ObjectPrefix *));
    return next;
}

void SetNextKept(ObjectPrefix *prefix, ObjectPrefix *next) {
    std::memcpy(reinterpret_cast<unsigned char *>(prefix + 1), &next, sizeof(ObjectPrefix *));
}

// Ends the thread's cache when the thread ends: its counts go to the shared
// ones and its objects back to the heap.
struct ThreadCacheReaper {
    ThreadCacheReaper() = default;
    ThreadCacheReaper(const ThreadCacheReaper &) = delete;
    ThreadCacheReaper &operator=(const ThreadCacheReaper &) = delete;
    ~ThreadCacheReaper() {
        ThreadCache *cache = t_slot.pCache;
        t_slot.pCache = nullptr;
        t_slot.fEnded = true;
        if (cache == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(g_threadsLock);
            (cache->pPrev != nullptr ? cache->pPrev->pNext : g_threads) = cache->pNext;
            if (cache->pNext != nullptr) cache->pNext->pPrev = cache->pPrev;
            g_sharedLive.fetch_add(cache->llLive.load(std::memory_order_relaxed));
            g_sharedCalls.fetch_add(cache->ullCalls.load(std::memory_order_relaxed));
        }
        for (ObjectPrefix *&head : cache->apKept) {
            while (head != nullptr) {
                ObjectPrefix *next = NextKept(head);
                std::free(head);
                head = next;
            }
        }
        delete cache;
    }
};

ThreadCache *StartThreadCache() {
    auto *cache = new (std::nothrow) ThreadCache;
    if (cache == nullptr) return nullptr;  // the shared counters serve, and the next call tries again
    static thread_local ThreadCacheReaper reaper;  // registers the end of the thread
    static_cast<void>(reaper);
    {
        std::lock_guard<std::mutex> lock(g_threadsLock);
        cache->pNext = g_threads;
        if (g_threads != nullptr) g_threads->pPrev = cache;
        g_threads = cache;
    }
    t_slot.pCache = cache;
    return cache;
}

// The calling thread's cache; null once the thread is ending.
ThreadCache *ThisThreadCache() {
    ThreadSlot &slot = t_slot;
    if (slot.pCache != nullptr) return slot.pCache;
    if (slot.fEnded) return nullptr;
    return StartThreadCache();
}

void AddRelaxed(std::atomic<int64_t> &counter, int64_t delta) {
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

void CountLive(ThreadCache *cache, int64_t delta) {
    if (cache != nullptr) {
        AddRelaxed(cache->llLive, delta);
    } else {
        g_sharedLive.fetch_add(delta);
    }
}

// Counts a memory call and tells whether the test mode wants it to fail.
bool CallFails(ThreadCache *cache) {
    if (!g_failArmed.load(std::memory_order_acquire)) {
        if (cache != nullptr) {
            cache->ullCalls.store(cache->ullCalls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        } else {
            g_sharedCalls.fetch_add(1);
        }
        return false;
    }
    const uint64_t call = g_sharedCalls.fetch_add(1) + 1;
    const uint64_t failAt = g_failAt.load();
    return g_failEvery.load() ? call >= failAt : call == failAt;
}

// An allocation of at least cbTotal bytes, with its class: a kept object of
// the class when the thread has one.
ObjectPrefix *TakeAllocation(ThreadCache *cache, size_t cbTotal, ULONG *pulClass) {
    if (!kReuseObjects || cbTotal > kLargestClassBytes) {
        *pulClass = kNoClass;
        return static_cast<ObjectPrefix *>(std::malloc(cbTotal));
    }
    const ULONG ulClass = ClassOf(cbTotal);
    *pulClass = ulClass;
    if (cache != nullptr && cache->apKept[ulClass] != nullptr) {
        ObjectPrefix *prefix = cache->apKept[ulClass];
        cache->apKept[ulClass] = NextKept(prefix);
        cache->acKept[ulClass] -= 1;
        cache->cbKept -= ClassBytes(ulClass);
        return prefix;
    }
    return static_cast<ObjectPrefix *>(std::malloc(ClassBytes(ulClass)));
}

// Keeps a released object for reuse by this thread, or gives it back to the
// heap.
void ReleaseAllocation(ThreadCache *cache, ObjectPrefix *prefix) {
    const ULONG ulClass = prefix->ulClass;
    if (cache != nullptr && ulClass != kNoClass && cache->acKept[ulClass] < kKeptPerClass &&
        cache->cbKept + ClassBytes(ulClass) <= kKeptBytesPerThread) {
        SetNextKept(prefix, cache->apKept[ulClass]);
        cache->apKept[ulClass] = prefix;
        cache->acKept[ulClass] += 1;
        cache->cbKept += ClassBytes(ulClass);
        return;
    }
    std::free(prefix);
}

ObjectPrefix *PrefixOf(PVOID pb) {
    return reinterpret_cast<ObjectPrefix *>(static_cast<char *>(pb) - sizeof(ObjectPrefix));
}

}  // namespace

extern "C" {

APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG flag) {
    if (ppb == nullptr || cb == 0 || (flag & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    ThreadCache *cache = ThisThreadCache();
    if (CallFails(cache)) return ERROR_NOT_ENOUGH_MEMORY;
    ULONG ulClass = kNoClass;
    ObjectPrefix *prefix = TakeAllocation(cache, sizeof(ObjectPrefix) + static_cast<size_t>(cb), &ulClass);
    if (prefix == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    prefix->ulMagic = kObjectMagic;
    prefix->ulSize = cb;
    prefix->fCommitted = 0;
    prefix->ulClass = ulClass;
    *ppb = prefix + 1;
    CountLive(cache, 1);
    return NO_ERROR;
}

APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag) {
    if (pb == nullptr) return ERROR_INVALID_ADDRESS;
    ObjectPrefix *prefix = PrefixOf(pb);
    if (prefix->ulMagic != kObjectMagic) return ERROR_INVALID_ADDRESS;
    if (cb == 0 || cb > prefix->ulSize || (flag & PAG_COMMIT) == 0) return ERROR_INVALID_PARAMETER;
    if (CallFails(ThisThreadCache())) return ERROR_NOT_ENOUGH_MEMORY;
    prefix->fCommitted = 1;
    return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb) {
    if (pb == nullptr) return ERROR_INVALID_ADDRESS;
    ObjectPrefix *prefix = PrefixOf(pb);
    if (prefix->ulMagic != kObjectMagic) return ERROR_INVALID_ADDRESS;
    prefix->ulMagic = kFreedMagic;
    ThreadCache *cache = ThisThreadCache();
    ReleaseAllocation(cache, prefix);
    CountLive(cache, -1);
    return NO_ERROR;
}

APIRET DosSleep(ULONG msec) {
    if (msec == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(msec));
    }
    return NO_ERROR;
}

APIRET DosSetProcessCp(ULONG cp) {
    if (cp != CODEPAGE_US && cp != CODEPAGE_JAPAN && cp != CODEPAGE_UTF8) return ERROR_INVALID_PARAMETER;
    g_processCp.store(cp);
    return NO_ERROR;
}

APIRET DosQueryCp(ULONG cb, ULONG *arCP, ULONG *pcCP) {
    if (arCP == nullptr || pcCP == nullptr || cb < sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
    arCP[0] = g_processCp.load();
    *pcCP = sizeof(ULONG);
    return NO_ERROR;
}

APIRET DosQueryDBCSEnv(ULONG cb, const void * /*country*/, CHAR *pBuf) {
    static const unsigned char kRanges932[] = {0x80, 0x9E, 0xE0, 0xFC, 0x00, 0x00};
    static const unsigned char kNoRanges[] = {0x00, 0x00};
    if (pBuf == nullptr) return ERROR_INVALID_PARAMETER;
    const unsigned char *ranges = g_processCp.load() == CODEPAGE_JAPAN ? kRanges932 : kNoRanges;
    size_t size = ranges == kRanges932 ? sizeof kRanges932 : sizeof kNoRanges;
    if (cb < size) return ERROR_INVALID_PARAMETER;
    std::memcpy(pBuf, ranges, size);
    return NO_ERROR;
}

LONG DosTestLiveMemObjects(void) {
    std::lock_guard<std::mutex> lock(g_threadsLock);
    int64_t llLive = g_sharedLive.load();
    for (const ThreadCache *cache = g_threads; cache != nullptr; cache = cache->pNext) {
        llLive += cache->llLive.load(std::memory_order_relaxed);
    }
    return static_cast<LONG>(llLive);
}

ULONG DosTestMemCallCount(void) {
    std::lock_guard<std::mutex> lock(g_threadsLock);
    uint64_t ullCalls = g_sharedCalls.load();
    for (const ThreadCache *cache = g_threads; cache != nullptr; cache = cache->pNext) {
        ullCalls += cache->ullCalls.load(std::memory_order_relaxed);
    }
    return static_cast<ULONG>(ullCalls);
}

void DosTestFailMemCall(ULONG k, ULONG fEvery) {
    if (k == 0) {
        g_failArmed.store(false);
        return;
    }
    g_failEvery.store(fEvery != 0);
    g_failAt.store(g_sharedCalls.load() + k);
    g_failArmed.store(true, std::memory_order_release);
}

}  // extern "C"
