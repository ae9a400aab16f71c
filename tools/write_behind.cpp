#include "write_behind.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace wdftool {
namespace {

constexpr ULONG kWriteBehindMagic = 0x57424446U;  // "FDBW"
// Large enough that a recording costs one system call per ~200 blocks,
// small enough to stay of the order of a few blocks of memory.
constexpr size_t kBufferSize = 256 * 1024;

// Per thread: a recording runs on the thread that writes it.
thread_local int t_lastWriteErrno = 0;

struct WriteBehindFile {
    ULONG ulMagic = kWriteBehindMagic;
    PMMIOPROC pDos = nullptr;
    MMIOINFO dosInfo{};  // the "DOS " storage system's own record of the file
    std::unique_ptr<char[]> pBuffer;
    size_t cbPending = 0;
};

WriteBehindFile *FileOf(MMIOINFO *info) {
    if (info == nullptr) return nullptr;
    auto *file = static_cast<WriteBehindFile *>(info->pExtraInfoStruct);
    return file != nullptr && file->ulMagic == kWriteBehindMagic ? file : nullptr;
}

LONG Refuse(MMIOINFO *info, ULONG ulError) {
    if (info != nullptr) info->ulErrorRet = ulError;
    return MMIO_ERROR;
}

// Passes a message to the "DOS " storage system and its error back.
LONG Forward(MMIOINFO *info, WriteBehindFile *file, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    const LONG lResult = file->pDos(&file->dosInfo, usMsg, lParam1, lParam2);
    if (lResult < 0) info->ulErrorRet = file->dosInfo.ulErrorRet;
    return lResult;
}

// Sends the gathered bytes to the file. A refused or short write drops the
// rest of them: the file ends where the storage system got to, and the
// failure is reported to the caller of the message that flushed.
bool Flush(MMIOINFO *info, WriteBehindFile *file) {
    if (file->cbPending == 0) return true;
    const auto lPending = static_cast<LONG>(file->cbPending);
    file->cbPending = 0;
    errno = 0;
    const LONG lPut = Forward(info, file, MMIOM_WRITE, reinterpret_cast<intptr_t>(file->pBuffer.get()), lPending);
    if (lPut == lPending) return true;
    // The host file's write failed: its errno is the reason (a full disk,
    // a file size limit).
    t_lastWriteErrno = errno != 0 ? errno : EIO;
    if (lPut >= 0) info->ulErrorRet = MMIOERR_WRITE_FAILED;
    return false;
}

// A write passed on as it is, its failure's reason kept.
LONG ForwardWrite(MMIOINFO *info, WriteBehindFile *file, intptr_t lParam1, intptr_t lParam2) {
    errno = 0;
    const LONG lPut = Forward(info, file, MMIOM_WRITE, lParam1, lParam2);
    if (lPut != lParam2 && lParam2 > 0) t_lastWriteErrno = errno != 0 ? errno : EIO;
    return lPut;
}

LONG Open(MMIOINFO *info, intptr_t lParam1, intptr_t lParam2) {
    if (info == nullptr) return MMIO_ERROR;
    PMMIOPROC pDos = mmioInstallIOProc(FOURCC_DOS, nullptr, MMIO_FINDPROC);
    if (pDos == nullptr) return Refuse(info, MMIOERR_NO_IOPROC);
    auto file = std::unique_ptr<WriteBehindFile>(new (std::nothrow) WriteBehindFile);
    if (file == nullptr) return Refuse(info, MMIOERR_OUT_OF_MEMORY);
    file->pDos = pDos;
    file->dosInfo = *info;
    file->dosInfo.pExtraInfoStruct = nullptr;
    file->dosInfo.ulErrorRet = 0;
    const LONG lResult = pDos(&file->dosInfo, MMIOM_OPEN, lParam1, lParam2);
    if (lResult != MMIO_SUCCESS) return Refuse(info, file->dosInfo.ulErrorRet != 0 ? file->dosInfo.ulErrorRet : MMIOERR_OPEN_FAILED);
    // A delete request leaves nothing open.
    if (file->dosInfo.pExtraInfoStruct == nullptr) return lResult;
    info->pExtraInfoStruct = file.release();
    return lResult;
}

bool IsWritable(const WriteBehindFile &file) {
    return (file.dosInfo.ulFlags & (MMIO_WRITE | MMIO_READWRITE)) != 0;
}

LONG Write(MMIOINFO *info, WriteBehindFile *file, intptr_t lParam1, intptr_t lParam2) {
    const auto *pSource = reinterpret_cast<const char *>(lParam1);
    // Odd requests, writes to a file not open for writing and writes too
    // large to gather go to the storage system as they are, in order.
    if (pSource == nullptr || lParam2 <= 0 || static_cast<size_t>(lParam2) > kBufferSize || !IsWritable(*file)) {
        if (!Flush(info, file)) return MMIO_ERROR;
        return ForwardWrite(info, file, lParam1, lParam2);
    }
    const auto cb = static_cast<size_t>(lParam2);
    if (file->pBuffer == nullptr) {
        file->pBuffer.reset(new (std::nothrow) char[kBufferSize]);
        if (file->pBuffer == nullptr) return ForwardWrite(info, file, lParam1, lParam2);
    }
    if (file->cbPending + cb > kBufferSize && !Flush(info, file)) return MMIO_ERROR;
    std::memcpy(file->pBuffer.get() + file->cbPending, pSource, cb);
    file->cbPending += cb;
    return static_cast<LONG>(cb);
}

LONG Close(MMIOINFO *info, WriteBehindFile *file) {
    const bool fFlushed = Flush(info, file);
    // The host-file storage system gathers writes too and sends the last
    // of them at close: a refusal there has the host's reason as well.
    errno = 0;
    const LONG lClosed = Forward(info, file, MMIOM_CLOSE, 0, 0);
    if (lClosed != MMIO_SUCCESS && fFlushed) t_lastWriteErrno = errno != 0 ? errno : EIO;
    file->ulMagic = 0;
    delete file;
    info->pExtraInfoStruct = nullptr;
    if (lClosed != MMIO_SUCCESS) return lClosed;
    return fFlushed ? MMIO_SUCCESS : MMIO_ERROR;
}

LONG WriteBehindProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    if (usMsg == MMIOM_GETFORMATINFO) {
        auto *fmt = reinterpret_cast<MMFORMATINFO *>(lParam1);
        if (fmt == nullptr) return MMIO_ERROR;
        std::memset(fmt, 0, sizeof *fmt);
        fmt->ulStructLen = sizeof *fmt;
        fmt->fccIOProc = kWriteBehindStorage;
        fmt->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
        return MMIO_SUCCESS;
    }
    if (usMsg == MMIOM_OPEN) return Open(info, lParam1, lParam2);
    WriteBehindFile *file = FileOf(info);
    if (file == nullptr) return Refuse(info, MMIOERR_INVALID_HANDLE);
    switch (usMsg) {
        case MMIOM_WRITE: return Write(info, file, lParam1, lParam2);
        case MMIOM_CLOSE: return Close(info, file);
        default:
            // Reads, seeks and anything else see the file with every byte
            // written so far.
            if (!Flush(info, file)) return MMIO_ERROR;
            return Forward(info, file, usMsg, lParam1, lParam2);
    }
}

}  // namespace

int LastWriteBehindError() { return t_lastWriteErrno; }
void ForgetWriteBehindError() { t_lastWriteErrno = 0; }

void InstallWriteBehindStorage() {
    if (mmioInstallIOProc(kWriteBehindStorage, nullptr, MMIO_FINDPROC) != WriteBehindProc) {
        mmioInstallIOProc(kWriteBehindStorage, WriteBehindProc, MMIO_INSTALLPROC);
    }
}

}  // namespace wdftool
