// Kernel stand-in: memory objects, time slice and code page.
//
// A memory object is one heap allocation with a small prefix that records
// its size and whether it is committed, so that DosSetMem and DosFreeMem can
// check the base they are given. The prefix keeps the per-object cost to a
// few bytes: the read path takes two objects per block it decodes.
#include "oskernel.h"
#include "oskernel_test.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr ULONG kObjectMagic = 0x4D4F424AU;  // "JBOM"
constexpr ULONG kFreedMagic = 0x44454546U;

struct alignas(16) ObjectPrefix {
    ULONG ulMagic;
    ULONG ulSize;
    ULONG fCommitted;
    ULONG ulReserved;
};
static_assert(sizeof(ObjectPrefix) == 16, "objects stay 16-byte aligned");

std::atomic<LONG> g_liveObjects{0};
std::atomic<ULONG> g_memCalls{0};
std::atomic<ULONG> g_failAt{0};
std::atomic<ULONG> g_failEvery{0};
std::atomic<ULONG> g_processCp{CODEPAGE_UTF8};

ObjectPrefix *PrefixOf(PVOID pb) {
    return reinterpret_cast<ObjectPrefix *>(static_cast<char *>(pb) - sizeof(ObjectPrefix));
}

// Counts a memory call and tells whether the test mode wants it to fail.
bool ShouldFail() {
    ULONG call = g_memCalls.fetch_add(1) + 1;
    ULONG failAt = g_failAt.load();
    if (failAt == 0) return false;
    return g_failEvery.load() ? call >= failAt : call == failAt;
}

}  // namespace

extern "C" {

APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG flag) {
    if (ppb == nullptr || cb == 0 || (flag & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (ShouldFail()) return ERROR_NOT_ENOUGH_MEMORY;
    void *raw = std::malloc(sizeof(ObjectPrefix) + static_cast<size_t>(cb));
    if (raw == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto *prefix = static_cast<ObjectPrefix *>(raw);
    prefix->ulMagic = kObjectMagic;
    prefix->ulSize = cb;
    prefix->fCommitted = 0;
    prefix->ulReserved = 0;
    *ppb = static_cast<char *>(raw) + sizeof(ObjectPrefix);
    g_liveObjects.fetch_add(1);
    return NO_ERROR;
}

APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag) {
    if (pb == nullptr) return ERROR_INVALID_ADDRESS;
    ObjectPrefix *prefix = PrefixOf(pb);
    if (prefix->ulMagic != kObjectMagic) return ERROR_INVALID_ADDRESS;
    if (cb == 0 || cb > prefix->ulSize || (flag & PAG_COMMIT) == 0) return ERROR_INVALID_PARAMETER;
    if (ShouldFail()) return ERROR_NOT_ENOUGH_MEMORY;
    prefix->fCommitted = 1;
    return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb) {
    if (pb == nullptr) return ERROR_INVALID_ADDRESS;
    ObjectPrefix *prefix = PrefixOf(pb);
    if (prefix->ulMagic != kObjectMagic) return ERROR_INVALID_ADDRESS;
    prefix->ulMagic = kFreedMagic;
    std::free(prefix);
    g_liveObjects.fetch_sub(1);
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

LONG DosTestLiveMemObjects(void) { return g_liveObjects.load(); }

ULONG DosTestMemCallCount(void) { return g_memCalls.load(); }

void DosTestFailMemCall(ULONG k, ULONG fEvery) {
    g_failEvery.store(fEvery ? 1 : 0);
    g_failAt.store(k == 0 ? 0 : g_memCalls.load() + k);
}

}  // extern "C"
