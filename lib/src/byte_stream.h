// byte_stream.h - the bytes of one WDF file, wherever they live: a host
// file, the caller's memory, or the caller's callbacks. Reads and writes
// name file offsets (0 is the first byte of the WDF file) in 64 bits; the
// stream keeps the source's own position in step.
//
// A stream that can seek is read through a cache, so that the many small
// reads of the block walk and the read path (a 16-byte header, then its
// payload) cost no call of the source each. A stream that cannot seek is
// read forward only; its cache keeps the last bytes read, so that the read
// path can still go back a little (to a block header after a failure).
#ifndef WDF_LIB_BYTE_STREAM_H
#define WDF_LIB_BYTE_STREAM_H

#include <cstddef>
#include <cstdint>

#include "wdf.h"

namespace wdflib {

enum class StreamResult {
    kOk,
    kFailed,       // the source failed; the first failure is in szFailure
    kCannotGoBack, // a stream read or written forward only was asked for an earlier place
};

struct ByteStream {
    enum class Kind { kNone, kHostFile, kMemory, kCallbacks };
    Kind kind = Kind::kNone;
    bool fSeekable = false;
    bool fWriter = false;
    // Seekable readers: the file's length. Writers: the end written so far.
    // Forward-only readers: the bytes taken from the source so far, which
    // is the length once fEnded.
    uint64_t ullSize = 0;
    bool fEnded = false;

    int fd = -1;
    const uint8_t *pbMemory = nullptr;
    wdf_io io{};
    void *pUser = nullptr;
    int64_t llOrigin = 0;        // callbacks: the source position of file offset 0
    uint64_t ullSourcePos = 0;   // file offset at which the source stands
    bool fSourcePosKnown = false;

    // The file's bytes [ullCacheStart, ullCacheStart + cbCached).
    uint8_t *pbCache = nullptr;
    size_t cbCacheCapacity = 0;
    uint64_t ullCacheStart = 0;
    size_t cbCached = 0;

    bool fFailed = false;
    char szFailure[200] = {};
    bool fClosed = false;
};

// Opens a host file. Reading: a regular file or a block device seeks; a
// FIFO or character device is read forward only. Writing: created or
// emptied (mode 0666 before the umask). A failure answers its status
// (WDF_ERR_NOT_FOUND, WDF_ERR_OPEN) with the cause in szMessage.
int OpenHostStream(ByteStream *pStream, const char *pszPath, bool fWriter, char *szMessage, size_t cbMessage);

// A stream over size bytes of the caller's memory, for reading.
void OpenMemoryStream(ByteStream *pStream, const void *pData, size_t size);

// A stream over the caller's callbacks; finds out whether it can seek (and,
// reading, its length). WDF_OK, or WDF_ERR_IO when the source failed while
// that was found out (szMessage says how).
int OpenCallbackStream(ByteStream *pStream, const wdf_io &io, void *pUser, bool fWriter, char *szMessage,
                       size_t cbMessage);

// Takes the memory a stream read forward only needs (its cache), so that
// no later read fails for want of it. False when memory is short.
bool PrepareReading(ByteStream *pStream);

// Reads up to n bytes at file offset ullOffset; *pcbGot receives how many
// arrived (fewer only at the end of the file, or on failure).
StreamResult ReadStream(ByteStream *pStream, uint64_t ullOffset, void *pBuffer, size_t n, size_t *pcbGot);

// Writes n bytes at file offset ullOffset, all of them or a failure.
StreamResult WriteStream(ByteStream *pStream, uint64_t ullOffset, const void *pBuffer, size_t n);

// The first offset a forward-only stream can still deliver; 0 for others.
uint64_t EarliestReadable(const ByteStream &stream);

// Closes the source (once; later calls answer true); false when its close
// failed (recorded as the stream's failure).
bool CloseStream(ByteStream *pStream);

// Closes the source if needed, ignoring the answer, and frees the cache.
void ReleaseStream(ByteStream *pStream);

// After an open or create that failed: closes a host file, leaves the
// caller's callbacks alone (their close is not called), frees the cache.
void AbandonStream(ByteStream *pStream);

}  // namespace wdflib

#endif
