// mmio_internal.h - what the files of the MMIO stand-in share: the open-file
// record behind an HMMIO, the IOProc registry and the built-in storage
// systems.
#ifndef MMIO_INTERNAL_H
#define MMIO_INTERNAL_H

#include <vector>

#include "mmio.h"

// An open file. The IOProc is sent &info with every message; info.hmmio
// points back here.
struct MmioFile {
    MMIOINFO info;
    PMMIOPROC pIOProc;
};

namespace mmio {

// False for a null handle and for the handle of a carried-out delete
// request, which has no IOProc.
inline bool IsLiveFile(HMMIO h) { return h != nullptr && h->pIOProc != nullptr; }

// The built-in storage systems ("DOS " and "MEM ").
LONG DosStorageProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);
LONG MemStorageProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);

// True when name (non-null, non-empty) is a registered memory file.
bool MemFileExists(const char *name);

// The newest IOProc installed under fcc, or null.
PMMIOPROC FindIOProc(FOURCC fcc);

struct InstalledFormat {
    FOURCC fcc;
    PMMIOPROC pIOProc;
};
// The file-format IOProcs, newest installation first, one per FOURCC (an
// older installation hidden by a newer one of the same FOURCC is left out).
// A snapshot: the registry lock is not held while the caller talks to them.
std::vector<InstalledFormat> FileFormatIOProcs();

}  // namespace mmio

#endif
