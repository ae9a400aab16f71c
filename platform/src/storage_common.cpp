// Shared pieces of the built-in storage systems.
#include "storage_common.h"

#include <cstring>

namespace mmio {

AccessMode AccessModeOf(ULONG ulFlags) {
    // The two bits are compared with the full mask because a plain test would also be true for one
    // of them alone.
    const bool fBoth =
        (ulFlags & MMIO_READWRITE) != 0 || (ulFlags & (MMIO_READ | MMIO_WRITE)) == (MMIO_READ | MMIO_WRITE);
    if (fBoth) return {true, true};
    if (ulFlags & MMIO_WRITE) return {false, true};
    return {true, false};
}

bool SeekTarget(int64_t llPosition, int64_t llSize, LONG lOffset, LONG lOrigin, int64_t *pllTarget) {
    int64_t llBase = 0;
    switch (lOrigin) {
        case MMIO_SEEK_SET: llBase = 0; break;
        case MMIO_SEEK_CUR: llBase = llPosition; break;
        case MMIO_SEEK_END: llBase = llSize; break;
        default: return false;
    }
    // Added in 64 bits, so the sum cannot wrap before the range check. From position 100, an
    // offset of -150 gives -50 and is refused.
    const int64_t llTarget = llBase + lOffset;
    // llSize is no limit: 5 past the end of a 10-byte file gives 15, which is accepted.
    if (llTarget < 0 || llTarget > kMaxPosition) return false;
    *pllTarget = llTarget;
    return true;
}

LONG AnswerStorageFormatInfo(intptr_t lParam1, FOURCC fcc) {
    auto *fmt = reinterpret_cast<MMFORMATINFO *>(lParam1);
    if (fmt == nullptr) return MMIO_ERROR;
    std::memset(fmt, 0, sizeof *fmt);
    fmt->ulStructLen = sizeof *fmt;
    fmt->fccIOProc = fcc;
    fmt->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
    return MMIO_SUCCESS;
}

}  // namespace mmio
