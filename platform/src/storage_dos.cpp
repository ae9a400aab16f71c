// The "DOS " storage system: plain host files.
//
// Reads go through a 64 KiB cache of the file, so that the many small reads
// and relative seeks of a block walk cost no system call each: a seek only
// moves the position, and a read is served from the cache while it covers
// the position. Requests of the cache's size or more bypass it.
//
// Writes are gathered in a 256 KiB buffer, so that a recording of small
// blocks costs one system call per buffer, not one per block. The gathered
// bytes always end at the position; they go to the file before every read,
// seek and close (so positions, SEEK_END and the read cache always see
// them). A full buffer is written by a background writer while the caller
// fills a second one (background_writer.h), so that a recording waits for
// the host only at its close; a file of less than one buffer takes no
// writer. Writes of the buffer's size or more go straight to the file. A
// write that the host refuses, wholly or in part, is reported by the
// message that waits for it (the write that finds the next buffer full, a
// read, a seek, the close); the bytes that did not reach the file are
// lost, so every later write and the close fail too.
//
// Bytes that reach the file are copied into the cached range they overlap,
// which keeps interleaved reads, writes and seeks coherent. The file size
// is cached for SEEK_END and kept up to date by writes. The caches assume
// that no one else writes the file while it is open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "background_writer.h"
#include "mmio_internal.h"
#include "storage_common.h"

namespace {

constexpr ULONG kDosFileMagic = 0x534F4446U;  // "FDOS"
constexpr size_t kCacheSize = 64 * 1024;
using mmio::kWriteBufferSize;
using mmio::WriteAt;

// Reads up to cb bytes at llOffset, going on after interrupted and partial
// reads. The count read (short only at the end of the file), or -1.
ssize_t ReadAt(int fd, char *p, size_t cb, int64_t llOffset) {
    size_t done = 0;
    while (done < cb) {
        const ssize_t got = ::pread(fd, p + done, cb - done, static_cast<off_t>(llOffset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

struct DosFile {
    ULONG ulMagic = kDosFileMagic;
    int fd = -1;
    mmio::AccessMode mode{};
    int64_t llPosition = 0;
    int64_t llSize = 0;
    // The cache holds the file's bytes llCacheStart .. llCacheStart + cbCached.
    std::unique_ptr<char[]> pCache;
    int64_t llCacheStart = 0;
    size_t cbCached = 0;
    // Written bytes not yet in the file: llPosition - cbPending .. llPosition
    // in the buffer being filled, apBuffers[iFilling] (from
    // TakeWriteBuffer).
    char *apBuffers[2] = {nullptr, nullptr};
    unsigned iFilling = 0;
    size_t cbPending = 0;
    // The other buffer, while the writer sends its cbSending bytes to the
    // file at llSending.
    mmio::BackgroundWriter *pWriter = nullptr;
    bool fSending = false;
    int64_t llSending = 0;
    size_t cbSending = 0;
    // Bytes were lost: no write and no close succeeds any more.
    bool fLostWrites = false;
    int lostErrno = 0;         // the host's reason for the first lost write

    DosFile() = default;
    DosFile(const DosFile &) = delete;
    DosFile &operator=(const DosFile &) = delete;
    ~DosFile() {
        if (fSending) mmio::FinishBackgroundWrite(pWriter);
        mmio::GiveBackgroundWriter(pWriter);
        for (char *p : apBuffers) mmio::GiveWriteBuffer(p);
    }
};

DosFile *DosFileOf(MMIOINFO *info) {
    if (info == nullptr) return nullptr;
    auto *file = static_cast<DosFile *>(info->pExtraInfoStruct);
    return file != nullptr && file->ulMagic == kDosFileMagic ? file : nullptr;
}

bool CacheCovers(const DosFile &file, int64_t llPosition) {
    return llPosition >= file.llCacheStart &&
           llPosition < file.llCacheStart + static_cast<int64_t>(file.cbCached);
}

// The file holds bytes up to llEnd: it may have grown behind our back.
void NoteBytesUpTo(DosFile *file, int64_t llEnd) { file->llSize = std::max(file->llSize, llEnd); }

// Bytes that reached the file at llOffset replace what the cache holds of
// that range.
void CopyIntoCache(DosFile *file, const char *p, int64_t cb, int64_t llOffset) {
    const int64_t llFrom = std::max(llOffset, file->llCacheStart);
    const int64_t llTo = std::min(llOffset + cb, file->llCacheStart + static_cast<int64_t>(file->cbCached));
    if (llFrom < llTo) {
        std::memcpy(file->pCache.get() + (llFrom - file->llCacheStart), p + (llFrom - llOffset),
                    static_cast<size_t>(llTo - llFrom));
    }
}

// The host took only the bytes before llReached of a write: the rest, and
// whatever was gathered behind it, is lost. The position and size become
// those of the file as the host left it, and the handle takes no more
// writes. False, with the error in the record.
bool LoseWrites(MMIOINFO *info, DosFile *file, int64_t llReached) {
    const int hostErrno = errno;  // the host's reason stays for the caller
    if (!file->fLostWrites) file->lostErrno = hostErrno;
    file->fLostWrites = true;
    file->cbPending = 0;
    file->llPosition = llReached;
    struct stat st;
    if (::fstat(file->fd, &st) == 0) file->llSize = st.st_size;
    mmio::Refuse(info, MMIOERR_WRITE_FAILED);
    errno = hostErrno;
    return false;
}

// Waits for the buffer being sent, if any. False when the host refused it.
bool FinishSending(MMIOINFO *info, DosFile *file) {
    if (!file->fSending) return true;
    file->fSending = false;
    const ssize_t put = mmio::FinishBackgroundWrite(file->pWriter);
    if (put > 0) CopyIntoCache(file, file->apBuffers[1 - file->iFilling], put, file->llSending);
    if (put == static_cast<ssize_t>(file->cbSending)) return true;
    return LoseWrites(info, file, file->llSending + std::max<ssize_t>(put, 0));
}

// Leaves every byte written in the file. False, with the error in the
// record, when the host took only part of them or none.
bool FlushPending(MMIOINFO *info, DosFile *file) {
    if (!FinishSending(info, file)) return false;
    if (file->cbPending == 0) return true;
    const size_t cb = file->cbPending;
    file->cbPending = 0;
    const int64_t llStart = file->llPosition - static_cast<int64_t>(cb);
    const char *p = file->apBuffers[file->iFilling];
    const ssize_t put = WriteAt(file->fd, p, cb, llStart);
    if (put > 0) CopyIntoCache(file, p, put, llStart);
    if (put == static_cast<ssize_t>(cb)) return true;
    return LoseWrites(info, file, llStart + std::max<ssize_t>(put, 0));
}

// The buffer being filled is full: the writer sends it while the other one
// fills, once the other one has reached the file. Without a second buffer
// or a writer, the bytes are sent here.
bool SendFullBuffer(MMIOINFO *info, DosFile *file) {
    if (!FinishSending(info, file)) return false;
    char *&pOther = file->apBuffers[1 - file->iFilling];
    if (pOther == nullptr) pOther = mmio::TakeWriteBuffer();
    if (file->pWriter == nullptr && pOther != nullptr) file->pWriter = mmio::TakeBackgroundWriter();
    if (file->pWriter == nullptr || pOther == nullptr) return FlushPending(info, file);
    file->llSending = file->llPosition - static_cast<int64_t>(file->cbPending);
    file->cbSending = file->cbPending;
    file->fSending = true;
    mmio::BeginBackgroundWrite(file->pWriter, file->fd, file->apBuffers[file->iFilling], file->cbSending,
                               file->llSending);
    file->iFilling = 1 - file->iFilling;
    file->cbPending = 0;
    return true;
}

LONG OpenDosFile(MMIOINFO *info, const char *name) {
    if (info == nullptr) return MMIO_ERROR;
    if (name == nullptr || name[0] == '\0') return mmio::Refuse(info, MMIOERR_INVALID_PARAMETER);
    const ULONG ulFlags = info->ulFlags;
    if (ulFlags & MMIO_DELETE) {
        if (::unlink(name) == 0) return MMIO_SUCCESS;
        return mmio::Refuse(info, errno == ENOENT ? MMIOERR_FILE_NOT_FOUND : MMIOERR_OPEN_FAILED);
    }

    const mmio::AccessMode mode = mmio::AccessModeOf(ulFlags);
    int oflags = mode.fRead && mode.fWrite ? O_RDWR : mode.fWrite ? O_WRONLY : O_RDONLY;
    if (ulFlags & MMIO_CREATE) {
        // Truncation needs write access even when the handle only reads.
        if (oflags == O_RDONLY) oflags = O_RDWR;
        oflags |= O_CREAT | O_TRUNC;
    }
    auto file = std::make_unique<DosFile>();
    int fd;
    do {
        fd = ::open(name, oflags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return mmio::Refuse(info, MMIOERR_OPEN_FAILED);
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return mmio::Refuse(info, MMIOERR_OPEN_FAILED);
    }
    file->fd = fd;
    file->mode = mode;
    file->llSize = st.st_size;
    info->pExtraInfoStruct = file.release();
    return MMIO_SUCCESS;
}

LONG ReadDosFile(MMIOINFO *info, DosFile *file, char *pDest, intptr_t lCount) {
    if (!file->mode.fRead) return mmio::Refuse(info, MMIOERR_READ_FAILED);
    if (lCount < 0 || lCount > INT32_MAX || (pDest == nullptr && lCount > 0)) {
        return mmio::Refuse(info, MMIOERR_INVALID_PARAMETER);
    }
    if (!FlushPending(info, file)) return MMIO_ERROR;
    const auto cbWanted = static_cast<size_t>(lCount);
    size_t done = 0;
    while (done < cbWanted) {
        if (CacheCovers(*file, file->llPosition)) {
            const auto at = static_cast<size_t>(file->llPosition - file->llCacheStart);
            const size_t take = std::min(cbWanted - done, file->cbCached - at);
            std::memcpy(pDest + done, file->pCache.get() + at, take);
            done += take;
            file->llPosition += static_cast<int64_t>(take);
            continue;
        }
        const size_t rest = cbWanted - done;
        if (rest < kCacheSize && file->pCache == nullptr) file->pCache.reset(new (std::nothrow) char[kCacheSize]);
        if (rest >= kCacheSize || file->pCache == nullptr) {
            const ssize_t got = ReadAt(file->fd, pDest + done, rest, file->llPosition);
            if (got < 0) {
                if (done == 0) return mmio::Refuse(info, MMIOERR_READ_FAILED);
                break;
            }
            done += static_cast<size_t>(got);
            file->llPosition += got;
            if (got > 0) NoteBytesUpTo(file, file->llPosition);
            break;
        }
        const ssize_t got = ReadAt(file->fd, file->pCache.get(), kCacheSize, file->llPosition);
        file->llCacheStart = file->llPosition;
        file->cbCached = got > 0 ? static_cast<size_t>(got) : 0;
        if (got > 0) NoteBytesUpTo(file, file->llCacheStart + got);
        if (got <= 0) {
            if (got < 0 && done == 0) return mmio::Refuse(info, MMIOERR_READ_FAILED);
            break;
        }
    }
    return static_cast<LONG>(done);
}

LONG WriteDosFile(MMIOINFO *info, DosFile *file, const char *pSource, intptr_t lCount) {
    if (!file->mode.fWrite) return mmio::Refuse(info, MMIOERR_WRITE_FAILED);
    if (lCount < 0 || lCount > INT32_MAX || (pSource == nullptr && lCount > 0)) {
        return mmio::Refuse(info, MMIOERR_INVALID_PARAMETER);
    }
    if (file->fLostWrites) {
        errno = file->lostErrno;
        return mmio::Refuse(info, MMIOERR_WRITE_FAILED);
    }
    if (lCount == 0) return 0;
    const auto cb = static_cast<size_t>(lCount);

    char *&pFilling = file->apBuffers[file->iFilling];
    if (cb < kWriteBufferSize && pFilling == nullptr) pFilling = mmio::TakeWriteBuffer();
    if (cb < kWriteBufferSize && pFilling != nullptr) {
        if (file->cbPending + cb > kWriteBufferSize && !SendFullBuffer(info, file)) return MMIO_ERROR;
        std::memcpy(file->apBuffers[file->iFilling] + file->cbPending, pSource, cb);
        file->cbPending += cb;
        file->llPosition += lCount;
        NoteBytesUpTo(file, file->llPosition);
        return static_cast<LONG>(lCount);
    }

    // Too large to gather (or no memory to gather in): straight to the
    // file, behind what was gathered before, so a write error is reported
    // by the write that caused it.
    if (!FlushPending(info, file)) return MMIO_ERROR;
    const ssize_t put = WriteAt(file->fd, pSource, cb, file->llPosition);
    if (put < 0) return mmio::Refuse(info, MMIOERR_WRITE_FAILED);
    CopyIntoCache(file, pSource, put, file->llPosition);
    file->llPosition += put;
    NoteBytesUpTo(file, file->llPosition);
    return static_cast<LONG>(put);
}

LONG SeekDosFile(MMIOINFO *info, DosFile *file, intptr_t lOffset, intptr_t lOrigin) {
    // Also a query (0 from SEEK_CUR): its answer is a promise that the bytes
    // before it are in the file.
    if (!FlushPending(info, file)) return MMIO_ERROR;
    int64_t llTarget = 0;
    if (lOffset < INT32_MIN || lOffset > INT32_MAX || lOrigin < INT32_MIN || lOrigin > INT32_MAX ||
        !mmio::SeekTarget(file->llPosition, file->llSize, static_cast<LONG>(lOffset), static_cast<LONG>(lOrigin),
                          &llTarget)) {
        return mmio::Refuse(info, MMIOERR_SEEK_FAILED);
    }
    file->llPosition = llTarget;
    return static_cast<LONG>(llTarget);
}

// The handle goes whatever happens; the answer says whether every byte
// written through it reached the file.
LONG CloseDosFile(MMIOINFO *info, DosFile *file) {
    const bool fFlushed = FlushPending(info, file);
    const bool fAllWritten = fFlushed && !file->fLostWrites;
    const int hostErrno = file->fLostWrites ? file->lostErrno : errno;
    const int rc = ::close(file->fd);
    if (rc == 0) errno = hostErrno;
    file->ulMagic = 0;
    delete file;
    info->pExtraInfoStruct = nullptr;
    return rc == 0 && fAllWritten ? MMIO_SUCCESS : mmio::Refuse(info, MMIOERR_WRITE_FAILED);
}

LONG DispatchDos(MMIOINFO *info, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    switch (usMsg) {
        case MMIOM_GETFORMATINFO: return mmio::AnswerStorageFormatInfo(lParam1, FOURCC_DOS);
        case MMIOM_OPEN: return OpenDosFile(info, reinterpret_cast<const char *>(lParam1));
        case MMIOM_READ:
        case MMIOM_WRITE:
        case MMIOM_SEEK:
        case MMIOM_CLOSE: break;
        default: return mmio::Refuse(info, MMIOERR_UNSUPPORTED_MESSAGE);
    }
    DosFile *file = DosFileOf(info);
    if (file == nullptr) return mmio::Refuse(info, MMIOERR_INVALID_HANDLE);
    switch (usMsg) {
        case MMIOM_READ: return ReadDosFile(info, file, reinterpret_cast<char *>(lParam1), lParam2);
        case MMIOM_WRITE: return WriteDosFile(info, file, reinterpret_cast<const char *>(lParam1), lParam2);
        case MMIOM_SEEK: return SeekDosFile(info, file, lParam1, lParam2);
        default: return CloseDosFile(info, file);
    }
}

}  // namespace

namespace mmio {

LONG DosStorageProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    try {
        return DispatchDos(info, usMsg, lParam1, lParam2);
    } catch (...) {
        return Refuse(info, MMIOERR_OUT_OF_MEMORY);
    }
}

}  // namespace mmio
