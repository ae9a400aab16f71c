// sparse_storage.h - a storage-system IOProc for tests that presents huge
// files cheaply: each file is a few real bytes at its start followed by
// zeros up to a chosen size. As the host-file storage system does, it
// reads past 2^31 - 1 bytes but refuses a seek whose target lies beyond
// that reach of the signed positions (so also SEEK_END in a larger file).
// It keeps a log of the seeks and reads it receives, so
// that a test can tell how the IOProc moved over the file.
#ifndef WDF_TESTS_SPARSE_STORAGE_H
#define WDF_TESTS_SPARSE_STORAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "mmio.h"

namespace wdftest {

constexpr FOURCC kSparseStorage = mmioFOURCC('B', 'I', 'G', ' ');

struct SparseCall {
    USHORT usMsg;
    int64_t llParam;      // READ: bytes asked; SEEK: offset
    int64_t llOrigin;     // SEEK: origin
    LONG lResult;
    int64_t llPositionBefore;
};

// Installs the IOProc (once per process) and forgets all files and calls.
void InstallSparseStorage();
// A read-only file of llSize bytes whose first bytes are prefix.
void SetSparseFile(const std::string &name, const std::vector<uint8_t> &prefix, int64_t llSize);
std::vector<SparseCall> SparseCalls();
void ClearSparseCalls();

}  // namespace wdftest

#endif
