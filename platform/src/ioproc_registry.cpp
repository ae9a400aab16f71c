// The IOProc registry: mmioInstallIOProc and the look-ups that open and
// identification use. Shared by every thread, so one mutex guards it; no
// IOProc is ever called with the mutex held, because an IOProc may itself
// open files (and so look IOProcs up).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "mmio_internal.h"

namespace {

struct InstalledProc {
    FOURCC fcc;
    PMMIOPROC pIOProc;
    bool fFileFormat;
};

struct Registry {
    std::mutex mutex;
    std::vector<InstalledProc> procs;  // oldest first
};

// Asks the IOProc what it is. An IOProc that does not answer, or answers
// with another kind, is taken for a storage system.
bool IsFileFormat(PMMIOPROC pIOProc) {
    MMFORMATINFO info;
    std::memset(&info, 0, sizeof info);
    info.ulStructLen = sizeof info;
    const LONG lAnswer = pIOProc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(&info), 0);
    return lAnswer == MMIO_SUCCESS && info.ulIOProcType == MMIO_IOPROC_FILEFORMAT;
}

// Never destroyed: files may still be closed by static destructors at exit.
Registry &TheRegistry() {
    static Registry &registry = *[] {
        auto *r = new Registry;
        r->procs.push_back({FOURCC_DOS, mmio::DosStorageProc, IsFileFormat(mmio::DosStorageProc)});
        r->procs.push_back({FOURCC_MEM, mmio::MemStorageProc, IsFileFormat(mmio::MemStorageProc)});
        return r;
    }();
    return registry;
}

PMMIOPROC Install(FOURCC fcc, PMMIOPROC pIOProc) {
    if (fcc == 0 || pIOProc == nullptr) return nullptr;
    const bool fFileFormat = IsFileFormat(pIOProc);
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.procs.push_back({fcc, pIOProc, fFileFormat});
    return pIOProc;
}

PMMIOPROC Remove(FOURCC fcc) {
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto &procs = registry.procs;
    auto newest = std::find_if(procs.rbegin(), procs.rend(),
                               [fcc](const InstalledProc &p) { return p.fcc == fcc; });
    if (newest == procs.rend()) return nullptr;
    PMMIOPROC pIOProc = newest->pIOProc;
    procs.erase(std::next(newest).base());
    return pIOProc;
}

}  // namespace

namespace mmio {

PMMIOPROC FindIOProc(FOURCC fcc) {
    if (fcc == 0) return nullptr;
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto &procs = registry.procs;
    auto newest = std::find_if(procs.rbegin(), procs.rend(),
                               [fcc](const InstalledProc &p) { return p.fcc == fcc; });
    return newest == procs.rend() ? nullptr : newest->pIOProc;
}

std::vector<InstalledFormat> FileFormatIOProcs() {
    std::vector<InstalledFormat> formats;
    std::vector<FOURCC> seen;
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto it = registry.procs.rbegin(); it != registry.procs.rend(); ++it) {
        if (std::find(seen.begin(), seen.end(), it->fcc) != seen.end()) continue;
        seen.push_back(it->fcc);
        if (it->fFileFormat) formats.push_back({it->fcc, it->pIOProc});
    }
    return formats;
}

}  // namespace mmio

extern "C" PMMIOPROC mmioInstallIOProc(FOURCC fcc, PMMIOPROC proc, ULONG flags) {
    try {
        if (flags & MMIO_INSTALLPROC) return Install(fcc, proc);
        if (flags & MMIO_REMOVEPROC) return Remove(fcc);
        if (flags & MMIO_FINDPROC) return mmio::FindIOProc(fcc);
    } catch (...) {
        // Out of memory (or a failed lock): nothing was installed.
    }
    return nullptr;
}
