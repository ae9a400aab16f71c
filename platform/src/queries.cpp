// Header calls, format name, file identification and the choice of the
// storage system.
#include <sys/stat.h>

#include <cstring>

#include "mmio_internal.h"

namespace {

bool HasName(const char *name) { return name != nullptr && name[0] != '\0'; }

// A header answer counts as success only when it is a positive length: the
// IOProcs answer -1 to a message they do not know.
ULONG ConcludeHeaderCall(HMMIO h, LONG lAnswer, LONG *plResult) {
    // An answer of 0 therefore fails as well: a header of no length is reported as an error.
    if (lAnswer > 0) {
        if (plResult != nullptr) *plResult = lAnswer;
        return 0;
    }
    if (plResult != nullptr) *plResult = 0;
    // The code that the IOProc left in the record wins; the general code stands in when the record
    // holds 0, so a failed call never returns 0.
    return h->info.ulErrorRet != 0 ? h->info.ulErrorRet : MMIOERR_IOPROC_FAILED;
}

// True for an existing host file (anything but a directory).
bool HostFileExists(const char *name) {
    // stat follows symbolic links, so a link to a directory is refused and a dangling link does
    // not exist. Any other stat failure also counts as no file.
    struct stat st;
    return ::stat(name, &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

ULONG mmioGetHeader(HMMIO h, void *hdr, LONG len, LONG *got, ULONG /*reserved*/, ULONG /*flags*/) {
    // This check must come first: the call below goes through h->pIOProc, which is null after a
    // delete request.
    if (!mmio::IsLiveFile(h)) {
        if (got != nullptr) *got = 0;
        return MMIOERR_INVALID_HANDLE;
    }
    const LONG lAnswer = h->pIOProc(&h->info, MMIOM_GETHEADER, reinterpret_cast<intptr_t>(hdr), len);
    return ConcludeHeaderCall(h, lAnswer, got);
}

ULONG mmioSetHeader(HMMIO h, const void *hdr, LONG len, LONG *put, ULONG /*reserved*/, ULONG /*flags*/) {
    if (!mmio::IsLiveFile(h)) {
        if (put != nullptr) *put = 0;
        return MMIOERR_INVALID_HANDLE;
    }
    const LONG lAnswer = h->pIOProc(&h->info, MMIOM_SETHEADER, reinterpret_cast<intptr_t>(hdr), len);
    return ConcludeHeaderCall(h, lAnswer, put);
}

ULONG mmioQueryHeaderLength(HMMIO h, LONG *len, ULONG /*reserved*/, ULONG /*flags*/) {
    if (!mmio::IsLiveFile(h)) {
        if (len != nullptr) *len = 0;
        return MMIOERR_INVALID_HANDLE;
    }
    // No buffer is sent, because the length is the answer itself.
    const LONG lAnswer = h->pIOProc(&h->info, MMIOM_QUERYHEADERLENGTH, 0, 0);
    return ConcludeHeaderCall(h, lAnswer, len);
}

// On entry *len is passed on as the room at name; on return it holds the length answered, or 0
// when the lookup or the IOProc fails.
ULONG mmioGetFormatName(MMFORMATINFO *fmt, char *name, LONG *len, ULONG /*reserved*/, ULONG /*flags*/) {
    if (fmt == nullptr || len == nullptr) return MMIOERR_INVALID_PARAMETER;
    PMMIOPROC pIOProc = mmio::FindIOProc(fmt->fccIOProc);
    if (pIOProc == nullptr) {
        *len = 0;
        return MMIOERR_NO_IOPROC;
    }
    // No file is open here, so the IOProc gets a null record and has nowhere to leave an error
    // code.
    const LONG lAnswer = pIOProc(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<intptr_t>(name), *len);
    if (lAnswer <= 0) {
        *len = 0;
        return MMIOERR_IOPROC_FAILED;
    }
    *len = lAnswer;
    return 0;
}

ULONG mmioIdentifyFile(const char *name, MMIOINFO *info, MMFORMATINFO *fmt, FOURCC *storage, ULONG /*reserved*/,
                       ULONG /*flags*/) {
    if (!HasName(name)) return MMIOERR_INVALID_PARAMETER;
    // Building the list of formats can throw, and no exception may cross into a caller of this C
    // interface.
    try {
        // The first format to claim the file ends the search, so a newer installation outranks an
        // older one.
        for (const auto &format : mmio::FileFormatIOProcs()) {
            const LONG lAnswer =
                format.pIOProc(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(name), 0);
            if (lAnswer != MMIO_SUCCESS) continue;
            if (fmt != nullptr) {
                std::memset(fmt, 0, sizeof *fmt);
                fmt->ulStructLen = sizeof *fmt;
                if (format.pIOProc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(fmt), 0) !=
                    MMIO_SUCCESS) {
                    // Say at least who claimed the file.
                    std::memset(fmt, 0, sizeof *fmt);
                    fmt->ulStructLen = sizeof *fmt;
                    fmt->fccIOProc = format.fcc;
                    fmt->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
                }
            }
            // The format is already known, so failing to find the storage system does not fail the
            // call; FOURCC_DOS is assumed instead.
            if (storage != nullptr && mmioIdentifyStorageSystem(name, info, storage) != 0) *storage = FOURCC_DOS;
            return 0;
        }
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
    // Also reached when no format is installed; fmt and storage are then left as the caller passed
    // them.
    return MMIOERR_NOT_IDENTIFIED;
}

ULONG mmioIdentifyStorageSystem(const char *name, MMIOINFO *info, FOURCC *fcc) {
    if (fcc == nullptr) return MMIOERR_INVALID_PARAMETER;
    if (info != nullptr && info->fccChildIOProc != 0) {
        *fcc = info->fccChildIOProc;
        return 0;
    }
    try {
        // A name outranks a buffer: with both given, pchBuffer is ignored and an unregistered name
        // goes on to the host file check.
        if (HasName(name) ? mmio::MemFileExists(name) : (info != nullptr && info->pchBuffer != nullptr)) {
            *fcc = FOURCC_MEM;
            return 0;
        }
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
    if (HasName(name) && HostFileExists(name)) {
        *fcc = FOURCC_DOS;
        return 0;
    }
    return HasName(name) ? MMIOERR_FILE_NOT_FOUND : MMIOERR_INVALID_PARAMETER;
}

// Chooses a storage system without asking whether the file exists, so a file still to be created
// gets one: for an absent "new.wav" this answers FOURCC_DOS where mmioIdentifyStorageSystem
// answers MMIOERR_FILE_NOT_FOUND.
ULONG mmioDetermineSSIOProc(const char *name, MMIOINFO *info, FOURCC *fcc, char * /*reserved*/) {
    if (fcc == nullptr) return MMIOERR_INVALID_PARAMETER;
    if (info != nullptr && info->fccChildIOProc != 0) {
        *fcc = info->fccChildIOProc;
        return 0;
    }
    try {
        // Here the buffer comes first, and wins even when a name is given too.
        if ((info != nullptr && info->pchBuffer != nullptr) || (HasName(name) && mmio::MemFileExists(name))) {
            *fcc = FOURCC_MEM;
            return 0;
        }
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
    // Only a null name is refused; an empty one gets FOURCC_DOS, and DosStorageProc refuses it at
    // the open.
    if (name == nullptr) return MMIOERR_INVALID_PARAMETER;
    *fcc = FOURCC_DOS;
    return 0;
}

}  // extern "C"
