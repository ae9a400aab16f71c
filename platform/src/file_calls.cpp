// The calls on files: open (choosing the IOProc), read, write, seek, close,
// any message, and the last error.
#include <cstring>
#include <memory>

#include "mmio_internal.h"

namespace {

// What a successful delete request returns: a handle that owns nothing.
// Closing it succeeds; every other call on it fails.
MmioFile g_deletedFile{};

bool HasName(const char *name) { return name != nullptr && name[0] != '\0'; }

// Asks the file-format IOProcs, newest first, whether they know the file.
const mmio::InstalledFormat *FindClaimingFormat(const std::vector<mmio::InstalledFormat> &formats,
                                                const char *name) {
    for (const auto &format : formats) {
        const LONG lAnswer = format.pIOProc(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(name), 0);
        if (lAnswer == MMIO_SUCCESS) return &format;
    }
    return nullptr;
}

// The IOProc that is to open the file, with file->info.fccIOProc set to its
// FOURCC where it was chosen by FOURCC. Null when there is none; the reason
// is then in file->info.ulErrorRet.
PMMIOPROC ChooseIOProc(MmioFile *file, const char *name, const MMIOINFO *callerInfo, ULONG flags) {
    MMIOINFO &info = file->info;
    if (callerInfo != nullptr && callerInfo->pIOProc != nullptr) return callerInfo->pIOProc;
    if (callerInfo != nullptr && callerInfo->fccIOProc != 0) {
        PMMIOPROC named = mmio::FindIOProc(callerInfo->fccIOProc);
        if (named == nullptr) info.ulErrorRet = MMIOERR_NO_IOPROC;
        return named;
    }

    // A new file has nothing to identify, and a nameless one nothing to
    // identify by.
    const bool fIdentify = (flags & (MMIO_NOIDENTIFY | MMIO_CREATE)) == 0 && HasName(name);
    if (fIdentify) {
        const auto formats = mmio::FileFormatIOProcs();
        if (const auto *claiming = FindClaimingFormat(formats, name)) {
            info.fccIOProc = claiming->fcc;
            return claiming->pIOProc;
        }
    }

    FOURCC fccStorage = 0;
    const ULONG ulError = (flags & MMIO_CREATE) ? mmioDetermineSSIOProc(name, &info, &fccStorage, nullptr)
                                                : mmioIdentifyStorageSystem(name, &info, &fccStorage);
    if (ulError != 0) {
        info.ulErrorRet = ulError;
        return nullptr;
    }
    PMMIOPROC storage = mmio::FindIOProc(fccStorage);
    if (storage == nullptr) {
        info.ulErrorRet = MMIOERR_NO_IOPROC;
        return nullptr;
    }
    info.fccIOProc = fccStorage;
    return storage;
}

HMMIO OpenFile(const char *name, MMIOINFO *callerInfo, ULONG flags) {
    auto file = std::make_unique<MmioFile>();
    std::memset(&file->info, 0, sizeof file->info);
    if (callerInfo != nullptr) file->info = *callerInfo;
    file->info.ulFlags = flags;
    file->info.hmmio = file.get();

    LONG lAnswer = MMIO_ERROR;
    file->pIOProc = ChooseIOProc(file.get(), name, callerInfo, flags);
    if (file->pIOProc != nullptr) {
        lAnswer = file->pIOProc(&file->info, MMIOM_OPEN, reinterpret_cast<intptr_t>(name), 0);
    }
    if (lAnswer != MMIO_SUCCESS) {
        // The IOProc released what it took; the caller learns why.
        if (callerInfo != nullptr) {
            callerInfo->ulErrorRet = file->info.ulErrorRet != 0 ? file->info.ulErrorRet : MMIOERR_OPEN_FAILED;
        }
        return nullptr;
    }
    // A carried-out delete leaves no file open; the record goes at once.
    if (flags & MMIO_DELETE) return &g_deletedFile;
    return file.release();
}

// An error number that survives the narrowing to USHORT as non-zero.
USHORT CloseError(ULONG ulError) {
    const auto usError = static_cast<USHORT>(ulError);
    return usError != 0 ? usError : static_cast<USHORT>(MMIOERR_IOPROC_FAILED);
}

}  // namespace

extern "C" {

HMMIO mmioOpen(const char *name, MMIOINFO *info, ULONG flags) {
    try {
        return OpenFile(name, info, flags);
    } catch (...) {
        if (info != nullptr) info->ulErrorRet = MMIOERR_OUT_OF_MEMORY;
        return nullptr;
    }
}

LONG mmioRead(HMMIO h, char *buf, LONG n) {
    if (!mmio::IsLiveFile(h)) return MMIO_ERROR;
    return h->pIOProc(&h->info, MMIOM_READ, reinterpret_cast<intptr_t>(buf), n);
}

LONG mmioWrite(HMMIO h, const char *buf, LONG n) {
    if (!mmio::IsLiveFile(h)) return MMIO_ERROR;
    return h->pIOProc(&h->info, MMIOM_WRITE, reinterpret_cast<intptr_t>(buf), n);
}

LONG mmioSeek(HMMIO h, LONG offset, LONG origin) {
    if (!mmio::IsLiveFile(h)) return MMIO_ERROR;
    return h->pIOProc(&h->info, MMIOM_SEEK, offset, origin);
}

USHORT mmioClose(HMMIO h, USHORT flags) {
    if (h == &g_deletedFile) return 0;
    if (h == nullptr) return static_cast<USHORT>(MMIOERR_INVALID_HANDLE);
    const LONG lAnswer = h->pIOProc(&h->info, MMIOM_CLOSE, flags, 0);
    const ULONG ulError = h->info.ulErrorRet;
    delete h;
    return lAnswer == MMIO_SUCCESS ? 0 : CloseError(ulError);
}

LONG mmioSendMessage(HMMIO h, USHORT msg, intptr_t lParam1, intptr_t lParam2) {
    if (!mmio::IsLiveFile(h)) return MMIO_ERROR;
    return h->pIOProc(&h->info, msg, lParam1, lParam2);
}

ULONG mmioGetLastError(HMMIO h) {
    if (!mmio::IsLiveFile(h)) return MMIOERR_INVALID_HANDLE;
    return h->info.ulErrorRet;
}

}  // extern "C"
