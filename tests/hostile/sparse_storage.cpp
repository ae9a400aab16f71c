/*
 * Serves made-up files to the mmio layer as a read-only storage system, so that a file of
 * gigabytes costs only the memory of its first bytes. A test installs the procedure, registers a
 * file by name, and opens it through mmio; reads and seeks then work on a position kept per open.
 * Files and the call log are shared by the whole process under one mutex. Reads and seeks on an
 * open file are logged, failures included, while opens and closes are not.
 */
#include "sparse_storage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace wdftest {
namespace {

// Seek results are returned as a signed 32-bit LONG, so no seek may land higher.
constexpr int64_t kMaxPosition = 0x7FFFFFFF;

struct SparseFile {
    std::vector<uint8_t> prefix;
    int64_t llSize = 0;
};

struct OpenSparse {
    // Shared ownership keeps the contents alive for this open even when the name is registered
    // again or the table is cleared.
    std::shared_ptr<const SparseFile> file;
    int64_t llPosition = 0;
};

struct SparseState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const SparseFile>> files;
    std::vector<SparseCall> calls;
};

SparseState &TheState() {
    // Allocated once and never freed, so no destructor runs at exit while something may still use
    // it.
    static SparseState &state = *new SparseState;
    return state;
}

// Takes the mutex itself, and std::mutex is not recursive: a caller that already holds it must not
// call this.
LONG Log(SparseState &s, USHORT usMsg, int64_t llParam, int64_t llOrigin, LONG lResult, int64_t llBefore) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back({usMsg, llParam, llOrigin, lResult, llBefore});
    return lResult;
}

LONG SparseProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    SparseState &s = TheState();
    if (usMsg == MMIOM_GETFORMATINFO) {
        auto *fmt = reinterpret_cast<MMFORMATINFO *>(lParam1);
        if (fmt == nullptr) return MMIO_ERROR;
        *fmt = MMFORMATINFO{};
        fmt->ulStructLen = sizeof *fmt;
        fmt->fccIOProc = kSparseStorage;
        fmt->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
        return MMIO_SUCCESS;
    }
    if (info == nullptr) return MMIO_ERROR;
    if (usMsg == MMIOM_OPEN) {
        const char *pszName = reinterpret_cast<const char *>(lParam1);
        if (pszName == nullptr || (info->ulFlags & (MMIO_WRITE | MMIO_READWRITE | MMIO_CREATE | MMIO_DELETE))) {
            return MMIO_ERROR;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.files.find(pszName);
        if (it == s.files.end()) return MMIO_ERROR;
        info->pExtraInfoStruct = new OpenSparse{it->second, 0};
        return MMIO_SUCCESS;
    }
    auto *open = static_cast<OpenSparse *>(info->pExtraInfoStruct);
    if (open == nullptr) return MMIO_ERROR;
    const int64_t llBefore = open->llPosition;
    switch (usMsg) {
        case MMIOM_READ: {
            char *pDest = reinterpret_cast<char *>(lParam1);
            if (lParam2 < 0 || (pDest == nullptr && lParam2 > 0)) return Log(s, usMsg, lParam2, 0, MMIO_ERROR, llBefore);
            // A position at or past the end gives 0 bytes, not an error. With a prefix of 60
            // bytes, a size of 100 and position 50, a read of 80 takes 50: 10 from the prefix,
            // then 40 zeros.
            const int64_t llTake = std::max<int64_t>(0, std::min<int64_t>(lParam2, open->file->llSize - llBefore));
            const auto &prefix = open->file->prefix;
            const auto llPrefix = static_cast<int64_t>(prefix.size());
            const int64_t llFromPrefix = std::max<int64_t>(0, std::min<int64_t>(llTake, llPrefix - llBefore));
            if (llFromPrefix > 0) std::memcpy(pDest, prefix.data() + llBefore, static_cast<size_t>(llFromPrefix));
            if (llTake > llFromPrefix) std::memset(pDest + llFromPrefix, 0, static_cast<size_t>(llTake - llFromPrefix));
            open->llPosition += llTake;
            return Log(s, usMsg, lParam2, 0, static_cast<LONG>(llTake), llBefore);
        }
        case MMIOM_SEEK: {
            int64_t llBase = 0;
            if (lParam2 == MMIO_SEEK_CUR) llBase = llBefore;
            else if (lParam2 == MMIO_SEEK_END) llBase = open->file->llSize;
            else if (lParam2 != MMIO_SEEK_SET) return Log(s, usMsg, lParam1, lParam2, MMIO_ERROR, llBefore);
            const int64_t llTarget = llBase + static_cast<int64_t>(static_cast<LONG>(lParam1));
            // Landing past the file's size is allowed; a refused seek leaves the position alone.
            // In a file of 3 GiB, offset 0 from the end is therefore an error.
            if (llTarget < 0 || llTarget > kMaxPosition) return Log(s, usMsg, lParam1, lParam2, MMIO_ERROR, llBefore);
            open->llPosition = llTarget;
            return Log(s, usMsg, lParam1, lParam2, static_cast<LONG>(llTarget), llBefore);
        }
        case MMIOM_CLOSE:
            delete open;
            info->pExtraInfoStruct = nullptr;
            return MMIO_SUCCESS;
        default: return MMIO_ERROR;
    }
}

}  // namespace

void InstallSparseStorage() {
    // Installs only when the lookup finds another procedure or none, so each test can call this
    // for a fresh start.
    if (mmioInstallIOProc(kSparseStorage, nullptr, MMIO_FINDPROC) != SparseProc) {
        mmioInstallIOProc(kSparseStorage, SparseProc, MMIO_INSTALLPROC);
    }
    SparseState &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.files.clear();
    s.calls.clear();
}

void SetSparseFile(const std::string &name, const std::vector<uint8_t> &prefix, int64_t llSize) {
    SparseState &s = TheState();
    auto file = std::make_shared<SparseFile>();
    file->prefix = prefix;
    file->llSize = llSize;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.files[name] = file;
}

std::vector<SparseCall> SparseCalls() {
    SparseState &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void ClearSparseCalls() {
    SparseState &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

}  // namespace wdftest
