// The byte sources under the library's storage system: host files,
// memory and callbacks, with the read cache.
#include "byte_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib_memory.h"

namespace wdflib {

namespace {

// A seekable stream's cache: a block header and a few payloads per fill.
// After a jump (a seek to another block) a fill takes one block or so;
// reading on from there takes the whole cache again.
constexpr size_t kSeekableCache = 64 * 1024;
constexpr size_t kJumpFill = 4 * 1024;
// A forward-only stream keeps the last kKeptBehind bytes when it reads on,
// which is how far the read path may go back to a block header.
constexpr size_t kForwardCache = 128 * 1024;
constexpr size_t kKeptBehind = 64 * 1024;

// A C variadic with the format attribute, so that every compiler checks the
// arguments against the format (a template forwarding it hides the literal).
void Say(char *sz, size_t cb, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
void Say(char *sz, size_t cb, const char *pszFormat, ...) {
    // vsnprintf cuts text that is too long and still terminates it, so a small buffer costs words
    // but never an overrun.
    if (cb == 0) return;
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(sz, cb, pszFormat, args);
    va_end(args);
}

// Keeps the latest failure's words; fFailed stays set.
void RecordFailure(ByteStream *pStream, const char *pszWhat, uint64_t ullOffset, int iErrno) {
    pStream->fFailed = true;
    // Callback failures pass 0 here, since a callback reports no errno; their message then ends at
    // the offset.
    if (iErrno != 0) {
        Say(pStream->szFailure, sizeof pStream->szFailure, "%s at offset %llu: %s", pszWhat,
            static_cast<unsigned long long>(ullOffset), std::strerror(iErrno));
    } else {
        Say(pStream->szFailure, sizeof pStream->szFailure, "%s at offset %llu", pszWhat,
            static_cast<unsigned long long>(ullOffset));
    }
}

// Moves a callback source to file offset ullOffset unless it stands there.
bool PlaceCallbackSource(ByteStream *pStream, uint64_t ullOffset) {
    // Reads and writes in sequence find the source already in place and cost no seek call. Offsets
    // here count from llOrigin: with an origin of 100, file offset 20 is source position 120.
    if (pStream->fSourcePosKnown && pStream->ullSourcePos == ullOffset) return true;
    const int64_t llTarget = pStream->llOrigin + static_cast<int64_t>(ullOffset);
    // The position counts as unknown until the seek has answered with exactly the target, so after
    // a failed seek the next call seeks again instead of relying on a stale ullSourcePos.
    pStream->fSourcePosKnown = false;
    if (pStream->io.seek(pStream->pUser, llTarget, WDF_SEEK_SET) != llTarget) {
        RecordFailure(pStream, "the seek callback failed", ullOffset, 0);
        return false;
    }
    pStream->ullSourcePos = ullOffset;
    pStream->fSourcePosKnown = true;
    return true;
}

// Reads up to n bytes from the source at file offset ullOffset (where a
// forward-only source stands), going on after partial reads. The count, or
// -1 on failure (recorded).
int64_t ReadSource(ByteStream *pStream, uint64_t ullOffset, uint8_t *pb, size_t n) {
    size_t done = 0;
    if (pStream->kind == ByteStream::Kind::kHostFile) {
        while (done < n) {
            // pread names its offset and leaves the descriptor's own position alone, so a seekable
            // file needs no placing. A pipe has no offsets; there ullOffset serves only the
            // failure message and ullSourcePos.
            const ssize_t got = pStream->fSeekable
                                    ? ::pread(pStream->fd, pb + done, n - done, static_cast<off_t>(ullOffset + done))
                                    : ::read(pStream->fd, pb + done, n - done);
            // A signal that arrives before any byte was read is no failure; the same read is made
            // again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                RecordFailure(pStream, "read error", ullOffset + done, errno);
                return -1;
            }
            // Zero bytes means the end of the source. The loop stops with a short count, and the
            // caller decides whether that is a normal end or a failure.
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
    } else {
        if (pStream->fSeekable && !PlaceCallbackSource(pStream, ullOffset)) return -1;
        while (done < n) {
            const int64_t llGot = pStream->io.read(pStream->pUser, pb + done, static_cast<int64_t>(n - done));
            // A count above what was asked for is refused like a negative one, since adding it
            // would push done past n and the end of the buffer.
            if (llGot < 0 || static_cast<uint64_t>(llGot) > n - done) {
                // After a failed callback nobody knows how far the source moved; clearing the flag
                // makes the next seekable access seek first.
                pStream->fSourcePosKnown = false;
                RecordFailure(pStream, "the read callback failed", ullOffset + done, 0);
                return -1;
            }
            if (llGot == 0) break;
            done += static_cast<size_t>(llGot);
        }
    }
    pStream->ullSourcePos = ullOffset + done;
    return static_cast<int64_t>(done);
}

// Allocates once and keeps that size for the stream's life. The size follows from fSeekable, so
// one stream is never asked for both sizes. After a failed allocation pbCache stays null and the
// next call tries again.
bool EnsureCache(ByteStream *pStream, size_t cb) {
    if (pStream->pbCache != nullptr) return true;
    pStream->pbCache = static_cast<uint8_t *>(AllocMemory(cb));
    if (pStream->pbCache == nullptr) return false;
    pStream->cbCacheCapacity = cb;
    return true;
}

// Copies what the cache holds of [ullOffset, ullOffset + n); the count.
size_t TakeFromCache(const ByteStream &stream, uint64_t ullOffset, uint8_t *pb, size_t n) {
    // An empty cache also ends here, because its start and end are equal, so a null pbCache is
    // never read.
    if (ullOffset < stream.ullCacheStart || ullOffset >= stream.ullCacheStart + stream.cbCached) return 0;
    const auto at = static_cast<size_t>(ullOffset - stream.ullCacheStart);
    // The answer may be only part of the request: with [100, 200) cached, 80 bytes asked at 150
    // give 50, and the caller's loop fetches the rest.
    const size_t take = std::min(n, stream.cbCached - at);
    std::memcpy(pb, stream.pbCache + at, take);
    return take;
}

// Each round serves the next bytes from the cache, straight from the source, or by refilling the
// cache, after which the following round copies from it. *pcbGot is set on every way out, so a
// caller sees what arrived before a failure.
StreamResult ReadSeekable(ByteStream *pStream, uint64_t ullOffset, uint8_t *pb, size_t n, size_t *pcbGot) {
    size_t done = 0;
    while (done < n) {
        const uint64_t ullAt = ullOffset + done;
        // Reaching the end of the file is no failure: the result is kOk with a short count, or
        // zero for an offset at or past the end.
        if (ullAt >= pStream->ullSize) break;
        const size_t fromCache = TakeFromCache(*pStream, ullAt, pb + done, n - done);
        if (fromCache > 0) {
            done += fromCache;
            continue;
        }
        const size_t rest = static_cast<size_t>(std::min<uint64_t>(n - done, pStream->ullSize - ullAt));
        // A request at least as large as the cache goes directly into the caller's buffer, which
        // saves a copy and leaves the cached bytes in place. The same path serves when the cache
        // cannot be allocated, so short memory makes reading slower but does not stop it.
        if (rest >= kSeekableCache || !EnsureCache(pStream, kSeekableCache)) {
            const int64_t llGot = ReadSource(pStream, ullAt, pb + done, rest);
            if (llGot < 0) {
                *pcbGot = done;
                return StreamResult::kFailed;
            }
            done += static_cast<size_t>(llGot);
            // rest was already limited by ullSize, so a short count means the source holds less
            // than the length found at opening.
            if (static_cast<size_t>(llGot) < rest) {
                RecordFailure(pStream, "the file ended before its length", ullAt + static_cast<uint64_t>(llGot), 0);
                *pcbGot = done;
                return StreamResult::kFailed;
            }
            continue;
        }
        const uint64_t ullCacheEnd = pStream->ullCacheStart + pStream->cbCached;
        // The cache has just missed, so an offset not below its start lies at or after its end.
        // With [0, 65536) cached, a miss at 65536 reads on and fills 64 KiB, while one at 200000
        // is a jump and fills 4 KiB. The next miss just behind that small block counts as reading
        // on again.
        const bool fOnward = ullAt >= pStream->ullCacheStart && ullAt < ullCacheEnd + kSeekableCache;
        // The fill covers at least the rest of the request, so a jump that wants 10000 bytes takes
        // 10000 rather than 4096. It cannot exceed the capacity, since larger requests took the
        // direct path above, and it stops at the file's length.
        const size_t fill = static_cast<size_t>(
            std::min<uint64_t>(std::max(fOnward ? kSeekableCache : kJumpFill, rest), pStream->ullSize - ullAt));
        // The read overwrites the buffer, so the cache is emptied first. Otherwise a failure
        // midway would leave new bytes standing under the old offsets.
        pStream->cbCached = 0;
        const int64_t llGot = ReadSource(pStream, ullAt, pStream->pbCache, fill);
        if (llGot < 0) {
            *pcbGot = done;
            return StreamResult::kFailed;
        }
        pStream->ullCacheStart = ullAt;
        pStream->cbCached = static_cast<size_t>(llGot);
        if (static_cast<size_t>(llGot) < fill) {
            RecordFailure(pStream, "the file ended before its length", ullAt + static_cast<uint64_t>(llGot), 0);
            *pcbGot = done;
            return StreamResult::kFailed;
        }
    }
    *pcbGot = done;
    return StreamResult::kOk;
}

// All bytes pass through the cache, because the source delivers them just once. An offset ahead of
// the cache is reached by reading on and dropping what lies between. The loop ends when the
// request is met, the source ends or it fails.
StreamResult ReadForward(ByteStream *pStream, uint64_t ullOffset, uint8_t *pb, size_t n, size_t *pcbGot) {
    *pcbGot = 0;
    if (!EnsureCache(pStream, kForwardCache)) {
        RecordFailure(pStream, "no memory for the read cache", ullOffset, 0);
        return StreamResult::kFailed;
    }
    // Bytes before ullCacheStart have been dropped and cannot be fetched again. The check is
    // needed only once: later drops happen when the wanted offset is already at or past the
    // cache's end.
    if (ullOffset < pStream->ullCacheStart) return StreamResult::kCannotGoBack;
    size_t done = 0;
    while (done < n) {
        const uint64_t ullAt = ullOffset + done;
        const size_t fromCache = TakeFromCache(*pStream, ullAt, pb + done, n - done);
        if (fromCache > 0) {
            done += fromCache;
            continue;
        }
        // Once the source has answered zero it is not asked again; what the cache still holds can
        // be read as before.
        if (pStream->fEnded) break;
        // Read on behind what the cache holds, keeping its last bytes.
        if (pStream->cbCached == pStream->cbCacheCapacity) {
            // With a full cache of 131072 bytes, drop is 65536: the later half moves to the front
            // and ullCacheStart rises by 65536. The start must move together with the bytes, or
            // every cached offset would be wrong.
            const size_t drop = pStream->cbCached - kKeptBehind;
            std::memmove(pStream->pbCache, pStream->pbCache + drop, kKeptBehind);
            pStream->ullCacheStart += drop;
            pStream->cbCached = kKeptBehind;
        }
        // The end of the cache is where the source stands, so new bytes join the cached ones
        // without a gap.
        const uint64_t ullEnd = pStream->ullCacheStart + pStream->cbCached;
        const int64_t llGot = ReadSource(pStream, ullEnd, pStream->pbCache + pStream->cbCached,
                                         pStream->cbCacheCapacity - pStream->cbCached);
        if (llGot < 0) {
            *pcbGot = done;
            return StreamResult::kFailed;
        }
        if (llGot == 0) pStream->fEnded = true;
        pStream->cbCached += static_cast<size_t>(llGot);
        pStream->ullSize = pStream->ullCacheStart + pStream->cbCached;
    }
    *pcbGot = done;
    return StreamResult::kOk;
}

}  // namespace

int OpenHostStream(ByteStream *pStream, const char *pszPath, bool fWriter, char *szMessage, size_t cbMessage) {
    *pStream = ByteStream{};
    if (pszPath[0] == '\0') {
        Say(szMessage, cbMessage, "no such file");
        return WDF_ERR_NOT_FOUND;
    }
    struct stat st {};
    const bool fExists = ::stat(pszPath, &st) == 0;
    // For a writer a missing file is the normal case and goes on to open, which creates it. A
    // missing parent directory gives ENOENT too; open then fails and the answer is WDF_ERR_OPEN.
    if (!fExists && (!fWriter || errno != ENOENT)) {
        if (errno == ENOENT || errno == ENOTDIR) {
            Say(szMessage, cbMessage, "no such file");
            return WDF_ERR_NOT_FOUND;
        }
        Say(szMessage, cbMessage, fWriter ? "cannot be created: %s" : "cannot be read: %s", std::strerror(errno));
        return WDF_ERR_OPEN;
    }
    if (fExists && S_ISDIR(st.st_mode)) {
        Say(szMessage, cbMessage, "is a directory, not a file");
        return WDF_ERR_OPEN;
    }
    const int oflags = fWriter ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    int fd;
    do {
        // Opening can wait, for instance on a FIFO without its other end, and a signal may
        // interrupt that. O_CLOEXEC keeps the descriptor out of programs the process starts.
        fd = ::open(pszPath, oflags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Say(szMessage, cbMessage, fWriter ? "cannot be created: %s" : "cannot be read: %s", std::strerror(errno));
        return WDF_ERR_OPEN;
    }
    // Type and size are taken from the open descriptor, since the path may have come to name
    // another file after the stat above, and a writer's file has been created or emptied
    // meanwhile.
    if (::fstat(fd, &st) != 0) {
        // The message is built before close, which may change errno. The stream still has kind
        // kNone and fd -1, so a later release does not close this descriptor a second time.
        Say(szMessage, cbMessage, "cannot be read: %s", std::strerror(errno));
        ::close(fd);
        return WDF_ERR_OPEN;
    }
    pStream->kind = ByteStream::Kind::kHostFile;
    pStream->fd = fd;
    pStream->fWriter = fWriter;
    if (S_ISREG(st.st_mode)) {
        pStream->fSeekable = true;
        pStream->ullSize = fWriter ? 0 : static_cast<uint64_t>(st.st_size);
    } else {
        // st_size does not give a block device's length, so seeking to the end finds it. A pipe
        // refuses the seek and stays forward only.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        pStream->fSeekable = end >= 0 && ::lseek(fd, 0, SEEK_SET) == 0;
        pStream->ullSize = pStream->fSeekable && !fWriter ? static_cast<uint64_t>(end) : 0;
    }
    pStream->fSourcePosKnown = true;
    return WDF_OK;
}

void OpenMemoryStream(ByteStream *pStream, const void *pData, size_t size) {
    *pStream = ByteStream{};
    pStream->kind = ByteStream::Kind::kMemory;
    pStream->pbMemory = static_cast<const uint8_t *>(pData);
    pStream->ullSize = size;
    pStream->fSeekable = true;
}

int OpenCallbackStream(ByteStream *pStream, const wdf_io &io, void *pUser, bool fWriter, char *szMessage,
                       size_t cbMessage) {
    *pStream = ByteStream{};
    pStream->kind = ByteStream::Kind::kCallbacks;
    pStream->io = io;
    pStream->pUser = pUser;
    pStream->fWriter = fWriter;
    // File offset 0 is wherever the source stands at opening, so the zero in ullSourcePos is right
    // from the start, with or without seeking.
    pStream->fSourcePosKnown = true;
    if (io.seek == nullptr || io.tell == nullptr) return WDF_OK;
    const int64_t llStart = io.tell(pUser);
    if (llStart < 0) return WDF_OK;
    if (!fWriter) {
        const int64_t llEnd = io.seek(pUser, 0, WDF_SEEK_END);
        if (llEnd < 0) return WDF_OK;  // a stream that cannot tell its end is read forward only
        // The probe moved the source to its end. If it cannot return, the first bytes are lost
        // even to forward reading, so this is an error and not a fall back to forward only.
        if (io.seek(pUser, llStart, WDF_SEEK_SET) != llStart) {
            Say(szMessage, cbMessage, "the seek callback cannot go back to where the stream stood (%lld)",
                static_cast<long long>(llStart));
            return WDF_ERR_IO;
        }
        // Only the part from the starting position on belongs to the file: a source standing at
        // 100 with its end at 1100 has a length of 1000.
        pStream->ullSize = llEnd > llStart ? static_cast<uint64_t>(llEnd - llStart) : 0;
    } else if (io.seek(pUser, llStart, WDF_SEEK_SET) != llStart) {
        // A writer tests seeking by a seek to where it already stands; a refusal has cost nothing,
        // and the stream is written forward only.
        return WDF_OK;
    }
    pStream->fSeekable = true;
    pStream->llOrigin = llStart;
    return WDF_OK;
}

bool PrepareReading(ByteStream *pStream) {
    // Seekable streams need no cache in advance, as ReadSeekable can do without one; ReadForward
    // cannot.
    if (pStream->fSeekable || pStream->kind == ByteStream::Kind::kMemory) return true;
    return EnsureCache(pStream, kForwardCache);
}

StreamResult ReadStream(ByteStream *pStream, uint64_t ullOffset, void *pBuffer, size_t n, size_t *pcbGot) {
    auto *pb = static_cast<uint8_t *>(pBuffer);
    *pcbGot = 0;
    if (pStream->fClosed) return StreamResult::kFailed;
    if (pStream->kind == ByteStream::Kind::kMemory) {
        // An offset at or past the end gives zero bytes and kOk. An empty memory stream always
        // takes that way, so its pointer is not touched.
        if (ullOffset < pStream->ullSize) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, pStream->ullSize - ullOffset));
            std::memcpy(pb, pStream->pbMemory + ullOffset, take);
            *pcbGot = take;
        }
        return StreamResult::kOk;
    }
    return pStream->fSeekable ? ReadSeekable(pStream, ullOffset, pb, n, pcbGot)
                              : ReadForward(pStream, ullOffset, pb, n, pcbGot);
}

StreamResult WriteStream(ByteStream *pStream, uint64_t ullOffset, const void *pBuffer, size_t n) {
    const auto *pb = static_cast<const uint8_t *>(pBuffer);
    // A failed write ends writing for good, since fFailed stays set until the stream is opened
    // anew. Reads do not test it and may be tried again.
    if (pStream->fClosed || pStream->fFailed) return StreamResult::kFailed;
    // Without seeking, each write must begin exactly where the last one ended; a gap is refused
    // just as a step back is.
    if (!pStream->fSeekable && ullOffset != pStream->ullSourcePos) return StreamResult::kCannotGoBack;
    size_t done = 0;
    if (pStream->kind == ByteStream::Kind::kHostFile) {
        while (done < n) {
            const ssize_t put = pStream->fSeekable
                                    ? ::pwrite(pStream->fd, pb + done, n - done, static_cast<off_t>(ullOffset + done))
                                    : ::write(pStream->fd, pb + done, n - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A write that takes nothing sets no errno, so it is reported as a full device.
                RecordFailure(pStream, "write error", ullOffset + done, put < 0 ? errno : ENOSPC);
                return StreamResult::kFailed;
            }
            done += static_cast<size_t>(put);
        }
    } else if (pStream->kind == ByteStream::Kind::kCallbacks) {
        if (pStream->fSeekable && !PlaceCallbackSource(pStream, ullOffset)) return StreamResult::kFailed;
        while (done < n) {
            const int64_t llPut = pStream->io.write(pStream->pUser, pb + done, static_cast<int64_t>(n - done));
            // Zero counts as failure here, unlike in reading, where it marks the end; going on
            // would repeat the same call without progress.
            if (llPut <= 0 || static_cast<uint64_t>(llPut) > n - done) {
                pStream->fSourcePosKnown = false;
                RecordFailure(pStream, llPut < 0 ? "the write callback failed" : "the write callback took nothing",
                              ullOffset + done, 0);
                return StreamResult::kFailed;
            }
            done += static_cast<size_t>(llPut);
        }
    } else {
        // Memory streams hold a pointer to const bytes and cannot be written.
        return StreamResult::kFailed;
    }
    pStream->ullSourcePos = ullOffset + n;
    // Writing over earlier bytes must not shrink the length: 44 bytes written at offset 0 of a
    // 10000-byte file leave ullSize at 10000.
    pStream->ullSize = std::max(pStream->ullSize, ullOffset + n);
    return StreamResult::kOk;
}

uint64_t EarliestReadable(const ByteStream &stream) {
    if (stream.fSeekable || stream.kind == ByteStream::Kind::kMemory) return 0;
    // This rises in steps as ReadForward drops old bytes: 0 until the cache has filled once and
    // must read on, then 65536.
    return stream.ullCacheStart;
}

bool CloseStream(ByteStream *pStream) {
    if (pStream->fClosed) return true;
    // Set before the attempt, so that a failed close is not repeated; the descriptor's number may
    // by then belong to another file.
    pStream->fClosed = true;
    bool fOk = true;
    if (pStream->kind == ByteStream::Kind::kHostFile) {
        // The answer matters most to a writer, because the system may report a delayed write error
        // only at close.
        fOk = ::close(pStream->fd) == 0;
        if (!fOk) RecordFailure(pStream, "closing the file failed", pStream->ullSize, errno);
        pStream->fd = -1;
    } else if (pStream->kind == ByteStream::Kind::kCallbacks && pStream->io.close != nullptr) {
        fOk = pStream->io.close(pStream->pUser) == 0;
        if (!fOk) RecordFailure(pStream, "the close callback failed", pStream->ullSize, 0);
    }
    return fOk;
}

void ReleaseStream(ByteStream *pStream) {
    if (!pStream->fClosed) CloseStream(pStream);
    FreeMemory(pStream->pbCache);
    // With the pointer null and the count zero, nothing can be served from the freed memory.
    pStream->pbCache = nullptr;
    pStream->cbCached = 0;
}

void AbandonStream(ByteStream *pStream) {
    // Marking the stream closed makes ReleaseStream skip CloseStream, and with it the caller's
    // close callback. A host file is still closed.
    if (pStream->kind == ByteStream::Kind::kCallbacks) pStream->fClosed = true;
    ReleaseStream(pStream);
}

}  // namespace wdflib
