// The window storage system: MMIOM_OPEN, READ, WRITE, SEEK, CLOSE and
// GETFORMATINFO over a Window, as the built-in storage systems answer them.
#include "window_storage.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wdflib {

namespace {

// Set by InitWindow() and looked for before a pointer that came through the MMIO layer is used as
// a window.
constexpr uint32_t kWindowMagic = 0x57444657U;
constexpr char kNamePrefix[] = "libwdf-window:";

// Puts the reason where the MMIO layer looks for it and gives the failure answer, so a handler can
// refuse in one return. pInfo must not be null.
LONG Refuse(MMIOINFO *pInfo, ULONG ulError) {
    pInfo->ulErrorRet = ulError;
    return MMIO_ERROR;
}

// Reverses WindowName(): the prefix, then the address in hex up to the end of the string. Missing
// digits, trailing text, overflow or zero give null.
Window *WindowFromName(const char *pszName) {
    constexpr size_t cchPrefix = sizeof kNamePrefix - 1;
    if (pszName == nullptr || std::strncmp(pszName, kNamePrefix, cchPrefix) != 0) return nullptr;
    char *pEnd = nullptr;
    // strtoull reports overflow through errno but does not clear it on success; a stale value
    // would refuse a good name.
    errno = 0;
    const unsigned long long ullAddress = std::strtoull(pszName + cchPrefix, &pEnd, 16);
    if (errno != 0 || pEnd == pszName + cchPrefix || *pEnd != '\0' || ullAddress == 0) return nullptr;
    auto *pWindow = reinterpret_cast<Window *>(static_cast<uintptr_t>(ullAddress));
    // Reads memory at the parsed address, so the window must still exist when its name is opened.
    return pWindow->ulMagic == kWindowMagic ? pWindow : nullptr;
}

Window *WindowOf(MMIOINFO *pInfo) {
    if (pInfo == nullptr) return nullptr;
    auto *pWindow = static_cast<Window *>(pInfo->pExtraInfoStruct);
    return pWindow != nullptr && pWindow->ulMagic == kWindowMagic && pWindow->fOpen ? pWindow : nullptr;
}

LONG OpenWindow(MMIOINFO *pInfo, const char *pszName) {
    if (pInfo == nullptr) return MMIO_ERROR;
    Window *pWindow = WindowFromName(pszName);
    // One handle at a time: a second open would share, and reset, the position of the first.
    if (pWindow == nullptr || pWindow->fOpen || (pInfo->ulFlags & MMIO_DELETE) != 0) {
        return Refuse(pInfo, MMIOERR_OPEN_FAILED);
    }
    const bool fWrites = (pInfo->ulFlags & (MMIO_WRITE | MMIO_READWRITE)) != 0;
    // The direction was fixed when the window was set up. MMIO_READWRITE counts as writing, so a
    // reading window refuses it.
    if (fWrites != pWindow->fWriting) return Refuse(pInfo, MMIOERR_OPEN_FAILED);
    pWindow->fOpen = true;
    pWindow->llPosition = 0;
    pInfo->pExtraInfoStruct = pWindow;
    return MMIO_SUCCESS;
}

// Fills the request piece by piece, first from pbHeader, then from the stream. With 10 bytes asked
// at position 40, 4 come from the header and 6 from the file at ullBase. At the end of the window
// the count is short, or 0.
LONG ReadWindow(MMIOINFO *pInfo, Window *pWindow, char *pDest, intptr_t lCount) {
    if (pWindow->fWriting) return Refuse(pInfo, MMIOERR_READ_FAILED);
    // The count is answered as a 32-bit LONG, so a larger request could not be reported back.
    if (lCount < 0 || lCount > INT32_MAX || (pDest == nullptr && lCount > 0)) {
        return Refuse(pInfo, MMIOERR_INVALID_PARAMETER);
    }
    const auto n = static_cast<size_t>(lCount);
    size_t done = 0;
    int64_t llPos = pWindow->llPosition;
    while (done < n) {
        if (llPos < static_cast<int64_t>(kFileHeaderBytes)) {
            const size_t take = std::min(n - done, static_cast<size_t>(kFileHeaderBytes - static_cast<uint64_t>(llPos)));
            std::memcpy(pDest + done, pWindow->pbHeader + llPos, take);
            done += take;
            llPos += static_cast<int64_t>(take);
            continue;
        }
        const uint64_t ullInside = static_cast<uint64_t>(llPos) - kFileHeaderBytes;
        size_t want = n - done;
        // A bounded window cuts the request at its own end, even if the stream goes on; an
        // unbounded one relies on the stream coming up short.
        if (!pWindow->fUnbounded) {
            if (ullInside >= pWindow->ullLength) break;
            want = static_cast<size_t>(std::min<uint64_t>(want, pWindow->ullLength - ullInside));
        }
        size_t got = 0;
        const StreamResult result = ReadStream(pWindow->pStream, pWindow->ullBase + ullInside, pDest + done, want, &got);
        done += got;
        llPos += static_cast<int64_t>(got);
        if (result != StreamResult::kOk) {
            if (result == StreamResult::kFailed) {
                pWindow->fStreamFailed = true;
            } else {
                pWindow->fRefusedPlace = true;
            }
            // Bytes already delivered count: the position moves past them and the answer is a
            // short read. Only a failure before the first byte is answered as an error, so the
            // window's flags are what tell a failure from a plain end.
            pWindow->llPosition = llPos;
            if (done == 0) {
                return Refuse(pInfo, result == StreamResult::kFailed ? MMIOERR_READ_FAILED : MMIOERR_SEEK_FAILED);
            }
            return static_cast<LONG>(done);
        }
        // The stream had no more to give; another turn might make no progress.
        if (got < want) break;
    }
    pWindow->llPosition = llPos;
    return static_cast<LONG>(done);
}

// The position is the file offset itself here, with no header or base added. It advances only when
// the whole write succeeds.
LONG WriteWindow(MMIOINFO *pInfo, Window *pWindow, const char *pSource, intptr_t lCount) {
    if (!pWindow->fWriting) return Refuse(pInfo, MMIOERR_WRITE_FAILED);
    if (lCount < 0 || lCount > INT32_MAX || (pSource == nullptr && lCount > 0)) {
        return Refuse(pInfo, MMIOERR_INVALID_PARAMETER);
    }
    if (lCount == 0) return 0;
    // Keeps positions within a signed 32-bit answer: at 0x7FFFFFF0, 15 more bytes fit and 16 are
    // refused.
    if (static_cast<uint64_t>(pWindow->llPosition) + static_cast<uint64_t>(lCount) > kMaxWindowBytes) {
        return Refuse(pInfo, MMIOERR_WRITE_FAILED);
    }
    const StreamResult result =
        WriteStream(pWindow->pStream, static_cast<uint64_t>(pWindow->llPosition), pSource, static_cast<size_t>(lCount));
    if (result != StreamResult::kOk) {
        if (result == StreamResult::kFailed) {
            pWindow->fStreamFailed = true;
        } else {
            pWindow->fRefusedPlace = true;
        }
        return Refuse(pInfo, MMIOERR_WRITE_FAILED);
    }
    pWindow->llPosition += lCount;
    return static_cast<LONG>(lCount);
}

// Works out the target in 64 bits, then checks its range, then whether the stream can get there. A
// refused seek leaves the position as it was. A target past the end of a bounded window is
// accepted; reads there return 0 bytes.
LONG SeekWindow(MMIOINFO *pInfo, Window *pWindow, intptr_t lOffset, intptr_t lOrigin) {
    if (lOffset < INT32_MIN || lOffset > INT32_MAX) return Refuse(pInfo, MMIOERR_SEEK_FAILED);
    const ByteStream &stream = *pWindow->pStream;
    int64_t llFrom = 0;
    switch (lOrigin) {
        case MMIO_SEEK_SET: break;
        case MMIO_SEEK_CUR: llFrom = pWindow->llPosition; break;
        case MMIO_SEEK_END:
            if (pWindow->fWriting) {
                llFrom = static_cast<int64_t>(stream.ullSize);
            } else if (!pWindow->fUnbounded) {
                llFrom = static_cast<int64_t>(kFileHeaderBytes + pWindow->ullLength);
            } else if (stream.fEnded) {
                // Turns the file's size into a window position: size 5044 with ullBase 1044 ends
                // at 44 + 5044 - 1044 = 4044.
                llFrom = static_cast<int64_t>(kFileHeaderBytes + stream.ullSize - pWindow->ullBase);
            } else {
                return Refuse(pInfo, MMIOERR_SEEK_FAILED);  // not known before the stream has ended
            }
            break;
        default: return Refuse(pInfo, MMIOERR_SEEK_FAILED);
    }
    const int64_t llTarget = llFrom + static_cast<int64_t>(lOffset);
    if (llTarget < 0 || static_cast<uint64_t>(llTarget) > kMaxWindowBytes) {
        // Past what the positions reach: a stream read forward only may
        // have come so far; going back from there cannot be done, and the
        // read path, which goes back only to a block header after a
        // failure, would lose its place.
        if (pWindow->fUnbounded && llTarget < pWindow->llPosition) pWindow->fRefusedPlace = true;
        return Refuse(pInfo, MMIOERR_SEEK_FAILED);
    }
    // Header positions can be reached again because they come from pbHeader. Behind them the
    // target becomes a file offset first: with ullBase 1044, target 144 means offset 1144. A
    // writing stream must already stand exactly at the target.
    if (!stream.fSeekable) {
        // A stream that cannot seek goes on where it stands; a reading one
        // can still go back as far as its cache keeps.
        const bool fReachable =
            pWindow->fWriting ? static_cast<uint64_t>(llTarget) == stream.ullSourcePos
                              : llTarget < static_cast<int64_t>(kFileHeaderBytes) ||
                                    pWindow->ullBase + static_cast<uint64_t>(llTarget) - kFileHeaderBytes >=
                                        EarliestReadable(stream);
        if (!fReachable) {
            pWindow->fRefusedPlace = true;
            return Refuse(pInfo, MMIOERR_SEEK_FAILED);
        }
    }
    pWindow->llPosition = llTarget;
    return static_cast<LONG>(llTarget);
}

// Detaches the window before closing the stream, so it no longer counts as open even if that close
// fails. Without fCloseStream the stream stays open for further use.
LONG CloseWindow(MMIOINFO *pInfo, Window *pWindow) {
    pWindow->fOpen = false;
    pInfo->pExtraInfoStruct = nullptr;
    if (pWindow->fCloseStream && !CloseStream(pWindow->pStream)) {
        pWindow->fCloseFailed = true;
        return Refuse(pInfo, MMIOERR_WRITE_FAILED);
    }
    return MMIO_SUCCESS;
}

LONG AnswerFormatInfo(intptr_t lParam1) {
    auto *pFormat = reinterpret_cast<MMFORMATINFO *>(lParam1);
    if (pFormat == nullptr) return MMIO_ERROR;
    std::memset(pFormat, 0, sizeof *pFormat);
    pFormat->ulStructLen = sizeof *pFormat;
    pFormat->fccIOProc = kWindowStorage;
    pFormat->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
    return MMIO_SUCCESS;
}

// Format info and open are answered first, since neither has an open window behind it yet; the
// other messages need the one that OpenWindow() stored.
LONG WindowProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    auto *pInfo = static_cast<MMIOINFO *>(pmmioinfo);
    if (usMsg == MMIOM_GETFORMATINFO) return AnswerFormatInfo(lParam1);
    if (usMsg == MMIOM_OPEN) return OpenWindow(pInfo, reinterpret_cast<const char *>(lParam1));
    Window *pWindow = WindowOf(pInfo);
    if (pWindow == nullptr) return pInfo == nullptr ? MMIO_ERROR : Refuse(pInfo, MMIOERR_INVALID_HANDLE);
    switch (usMsg) {
        case MMIOM_READ: return ReadWindow(pInfo, pWindow, reinterpret_cast<char *>(lParam1), lParam2);
        case MMIOM_WRITE: return WriteWindow(pInfo, pWindow, reinterpret_cast<const char *>(lParam1), lParam2);
        case MMIOM_SEEK: return SeekWindow(pInfo, pWindow, lParam1, lParam2);
        case MMIOM_CLOSE: return CloseWindow(pInfo, pWindow);
        default: return Refuse(pInfo, MMIOERR_UNSUPPORTED_MESSAGE);
    }
}

}  // namespace

// Resets the position, the open state and the failure flags too, so call it before setting fields
// and not while a handle is open.
void InitWindow(Window *pWindow) {
    *pWindow = Window{};
    pWindow->ulMagic = kWindowMagic;
}

void WindowName(const Window *pWindow, char *szName, size_t cbName) {
    // The prefix's 14 characters, up to 16 hex digits of a 64-bit address and the terminator make
    // 31 bytes.
    std::snprintf(szName, cbName, "%s%" PRIxPTR, kNamePrefix, reinterpret_cast<uintptr_t>(pWindow));
}

bool EnsureWindowStorageInstalled() {
    static std::once_flag installed;
    std::call_once(installed, [] { mmioInstallIOProc(kWindowStorage, WindowProc, MMIO_INSTALLPROC); });
    // Asks the MMIO layer what stands under the code now, so a failed install, or another
    // procedure found there, gives false on each call.
    return mmioInstallIOProc(kWindowStorage, nullptr, MMIO_FINDPROC) == WindowProc;
}

// With ullBase 1044 and ullLength 1000, position 144 gives 1144, and position 2000 is held at the
// end, 2044. A position inside the header gives ullBase, the first file byte behind it.
uint64_t WindowFileOffset(const Window &window) {
    if (window.fWriting) return static_cast<uint64_t>(window.llPosition);
    if (window.llPosition < static_cast<int64_t>(kFileHeaderBytes)) return window.ullBase;
    const uint64_t ullInside = static_cast<uint64_t>(window.llPosition) - kFileHeaderBytes;
    return window.ullBase + (window.fUnbounded ? ullInside : std::min(ullInside, window.ullLength));
}

}  // namespace wdflib
