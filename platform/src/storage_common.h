// storage_common.h - what the built-in storage systems share: access
// modes, seek arithmetic, the answer to MMIOM_GETFORMATINFO and the error
// exit.
#ifndef MMIO_STORAGE_COMMON_H
#define MMIO_STORAGE_COMMON_H

#include <cstdint>

#include "mmio.h"

namespace mmio {

// Positions are kept in 64 bits; the calls report them as LONG.
constexpr int64_t kMaxPosition = INT32_MAX;

struct AccessMode {
    bool fRead;
    bool fWrite;
};

// MMIO_READWRITE (or MMIO_READ with MMIO_WRITE) gives both, MMIO_WRITE
// writing only, anything else reading only.
AccessMode AccessModeOf(ULONG ulFlags);

// The position that a seek by lOffset from origin lands on, given the
// current position and the file size; false for a bad origin or a target
// outside 0..kMaxPosition.
bool SeekTarget(int64_t llPosition, int64_t llSize, LONG lOffset, LONG lOrigin, int64_t *pllTarget);

// Fills the MMFORMATINFO at lParam1 for a storage system; 0, or -1 when
// lParam1 is null.
LONG AnswerStorageFormatInfo(intptr_t lParam1, FOURCC fcc);

// Leaves ulError in the record (when there is one) and answers -1.
inline LONG Refuse(MMIOINFO *info, ULONG ulError) {
    if (info != nullptr) info->ulErrorRet = ulError;
    return MMIO_ERROR;
}

}  // namespace mmio

#endif
