// Reading: the open (the header's classification, the IOProc's first view,
// the block walk), reads of what the read path delivers, and
// sample-accurate seeks.
//
// The read path answers short both at the end and at a block it cannot
// deliver (it goes on behind that block with the next read), and after a
// failure (it goes back to the block's header). The block list knows which
// blocks deliver, so the reader follows the read path block by block: every
// byte delivered belongs to the block under the cursor, and a short answer
// means the read path stopped at the block under the cursor. After any
// failure the view is opened again at the cursor, which makes a retry
// exact whatever state the failure left the IOProc in.
#include <algorithm>
#include <cstring>

#include "block_walk.h"
#include "byte_stream.h"
#include "classify.h"
#include "handle.h"
#include "sample_convert.h"

namespace wdflib {

namespace {

constexpr uint64_t kWindowData = kMaxWindowBytes - kFileHeaderBytes;
// Largest count one mmioRead is asked for, a multiple of 4.
constexpr size_t kLargestAsk = size_t{1} << 30;

bool Delivers(const BlockEntry &block) { return block.ulDelivered > 0; }

// The view from block k takes the blocks that end within a window's reach
// of k's offset.
void ViewBounds(const wdf_file *pFile, size_t k, uint64_t *pullLength, size_t *pEnd) {
    const size_t count = pFile->blocks.count;
    const uint64_t ullBase = pFile->blocks.pItems[k].ullOffset;
    const uint64_t ullFileSize = pFile->stream.ullSize;
    if (ullFileSize - ullBase <= kWindowData) {
        *pullLength = ullFileSize - ullBase;
        *pEnd = count;
        return;
    }
    const uint64_t ullLimit = ullBase + kWindowData;
    auto blockEnd = [&](size_t j) { return j + 1 < count ? pFile->blocks.pItems[j + 1].ullOffset : ullFileSize; };
    size_t lo = k;
    size_t hi = count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (blockEnd(mid) > ullLimit) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    *pEnd = lo;
    *pullLength = pFile->blocks.pItems[lo].ullOffset - ullBase;
}

int OpenView(wdf_file *pFile, uint64_t ullBase, uint64_t ullLength, bool fUnbounded, ReadView *pView) {
    Window *pWindow = NewWindow();
    if (pWindow == nullptr) return Fail(pFile, WDF_ERR_NO_MEMORY, "no memory to open the file through the IOProc");
    pWindow->pStream = &pFile->stream;
    pWindow->pbHeader = pFile->abHeader;
    pWindow->ullBase = ullBase;
    pWindow->ullLength = ullLength;
    pWindow->fUnbounded = fUnbounded;
    ULONG ulError = 0;
    HMMIO hmmio = OpenThroughIOProc(pWindow, MMIO_READ, 0, &ulError);
    if (hmmio == nullptr) {
        const bool fStreamFailed = pWindow->fStreamFailed;
        FreeWindow(pWindow);
        if (fStreamFailed) return Fail(pFile, WDF_ERR_IO, "cannot be read: %s", StreamFailureText(pFile->stream));
        return Fail(pFile, WDF_ERR_MMIO, "the WDF IOProc cannot open it (MMIO error %u)", static_cast<unsigned>(ulError));
    }
    pView->pWindow = pWindow;
    pView->hmmio = hmmio;
    return WDF_OK;
}

int OpenViewAt(wdf_file *pFile, size_t k, ReadView *pView) {
    uint64_t ullLength = 0;
    size_t end = 0;
    ViewBounds(pFile, k, &ullLength, &end);
    const int status = OpenView(pFile, pFile->blocks.pItems[k].ullOffset, ullLength, false, pView);
    if (status != WDF_OK) return status;
    pView->firstBlock = k;
    pView->endBlock = end;
    return WDF_OK;
}

// Why a read through the view failed (-1).
int ReadFailure(wdf_file *pFile, const ReadView &view) {
    if (view.pWindow->fStreamFailed) return Fail(pFile, WDF_ERR_IO, "%s", StreamFailureText(pFile->stream));
    if (view.pWindow->fRefusedPlace) {
        return Fail(pFile, WDF_ERR_NOT_SEEKABLE, "the stream cannot go back to where the read path needs it");
    }
    return Fail(pFile, WDF_ERR_MMIO, "the WDF IOProc refuses to read (MMIO error %u)",
                static_cast<unsigned>(mmioGetLastError(view.hmmio)));
}

// Moves the cursor over n bytes the IOProc delivered. False when they
// cannot be the blocks' (a block that delivers nothing, or none left).
bool Account(const wdf_file *pFile, ReadState *pState, uint64_t n) {
    while (n > 0) {
        if (pState->cursorBlock >= pState->view.endBlock || pState->cursorBlock >= pFile->blocks.count) return false;
        const BlockEntry &block = pFile->blocks.pItems[pState->cursorBlock];
        if (!Delivers(block)) return false;
        const uint64_t take = std::min<uint64_t>(n, block.ulDelivered - pState->ullCursorInBlock);
        pState->ullCursorInBlock += take;
        n -= take;
        if (pState->ullCursorInBlock == block.ulDelivered) {
            ++pState->cursorBlock;
            pState->ullCursorInBlock = 0;
        }
    }
    return true;
}

int Inconsistent(wdf_file *pFile, const ReadState &state) {
    return Fail(pFile, WDF_ERR_INCONSISTENT,
                "the read path and the block list disagree at block %zu (was the file changed while open?)",
                state.cursorBlock);
}

size_t Pull(wdf_file *pFile, ReadState *pState, uint8_t *pbDest, size_t cbWant, int *pStatus, bool fMayReopen);

// Makes the view hold the cursor's block, opened again when needed: a view
// opened at the cursor's block decodes it from its start, and what lies
// before the cursor is dropped.
int EnsureView(wdf_file *pFile, ReadState *pState) {
    const size_t count = pFile->blocks.count;
    // Blocks longer than a window deliver nothing: the read path would pass them.
    while (pState->cursorBlock < count && pState->ullCursorInBlock == 0 &&
           pFile->blocks.pItems[pState->cursorBlock].fTooLong) {
        ++pState->cursorBlock;
    }
    if (pState->cursorBlock >= count) return WDF_OK;
    if (!pState->fReopen && pState->view.hmmio != nullptr && pState->cursorBlock >= pState->view.firstBlock &&
        pState->cursorBlock < pState->view.endBlock) {
        return WDF_OK;
    }
    CloseView(&pState->view);
    const size_t k = pState->cursorBlock;
    const uint64_t ullSkip = pState->ullCursorInBlock;
    pState->fReopen = true;
    int status = OpenViewAt(pFile, k, &pState->view);
    if (status != WDF_OK) return status;
    pState->ullCursorInBlock = 0;
    pState->fReopen = false;
    if (ullSkip == 0) return WDF_OK;
    uint8_t *pbScratch = Scratch(pFile);
    status = pbScratch == nullptr ? Fail(pFile, WDF_ERR_NO_MEMORY, "no memory to decode up to the position") : WDF_OK;
    uint64_t ullLeft = ullSkip;
    while (status == WDF_OK && ullLeft > 0) {
        const size_t cb = static_cast<size_t>(std::min<uint64_t>(ullLeft, kScratchBytes));
        const size_t got = Pull(pFile, pState, pbScratch, cb, &status, false);
        if (status == WDF_OK && got < cb) status = Inconsistent(pFile, *pState);
        ullLeft -= got;
    }
    if (status != WDF_OK) {
        // Back to where the cursor was: the next try opens the view again.
        CloseView(&pState->view);
        pState->cursorBlock = k;
        pState->ullCursorInBlock = ullSkip;
        pState->cbCarry = 0;
        pState->fReopen = true;
    }
    return status;
}

// Reads up to cbWant bytes of what the read path delivers into pbDest,
// from the cursor on; *pStatus receives a failure that stopped it.
// Hands out what the carry holds, up to cb bytes; the count.
size_t TakeCarry(ReadState *pState, uint8_t *pbDest, size_t cb) {
    const size_t take = std::min(pState->cbCarry, cb);
    std::memcpy(pbDest, pState->abCarry, take);
    pState->cbCarry -= take;
    std::memmove(pState->abCarry, pState->abCarry + take, pState->cbCarry);
    return take;
}

size_t Pull(wdf_file *pFile, ReadState *pState, uint8_t *pbDest, size_t cbWant, int *pStatus, bool fMayReopen) {
    size_t got = 0;
    const size_t count = pFile->blocks.count;
    while (got < cbWant) {
        if (fMayReopen) {
            const int status = EnsureView(pFile, pState);
            if (status != WDF_OK) {
                *pStatus = status;
                break;
            }
        }
        // The carry comes before the IOProc's next byte (a view opened
        // inside a block leaves what follows the target there).
        if (pState->cbCarry > 0) {
            got += TakeCarry(pState, pbDest + got, cbWant - got);
            continue;
        }
        if (!fMayReopen && pState->cursorBlock < count &&
            (pState->cursorBlock >= pState->view.endBlock || pState->fReopen)) {
            *pStatus = Inconsistent(pFile, *pState);
            break;
        }
        if (pState->cursorBlock >= count) break;
        const size_t rest = cbWant - got;
        const bool fIntoCarry = rest < 4;
        uint8_t *pbTarget = fIntoCarry ? pState->abCarry : pbDest + got;
        const size_t ask = fIntoCarry ? 4 : std::min(rest & ~size_t{3}, kLargestAsk);
        const LONG lGot = mmioRead(pState->view.hmmio, reinterpret_cast<char *>(pbTarget), static_cast<LONG>(ask));
        if (lGot < 0) {
            *pStatus = ReadFailure(pFile, pState->view);
            pState->fReopen = true;
            break;
        }
        const auto r = static_cast<size_t>(lGot);
        if (!Account(pFile, pState, r)) {
            *pStatus = Inconsistent(pFile, *pState);
            pState->fReopen = true;
            break;
        }
        if (fIntoCarry) {
            const size_t use = std::min(r, rest);
            std::memcpy(pbDest + got, pState->abCarry, use);
            pState->cbCarry = r - use;
            std::memmove(pState->abCarry, pState->abCarry + use, pState->cbCarry);
            got += use;
        } else {
            got += r;
        }
        if (r == ask) continue;
        // The read path stopped at the block under the cursor.
        if (pState->ullCursorInBlock != 0) {
            *pStatus = Inconsistent(pFile, *pState);
            pState->fReopen = true;
            break;
        }
        if (pState->cursorBlock >= pState->view.endBlock) continue;  // the view's end: the next view goes on
        const BlockEntry &block = pFile->blocks.pItems[pState->cursorBlock];
        if (!Delivers(block)) {
            ++pState->cursorBlock;  // the read path passed it
            continue;
        }
        *pStatus = pState->view.pWindow->fStreamFailed
                       ? Fail(pFile, WDF_ERR_IO, "%s", StreamFailureText(pFile->stream))
                       : Fail(pFile, WDF_ERR_NO_MEMORY, "memory ran short decoding block %zu at offset %llu",
                              pState->cursorBlock, static_cast<unsigned long long>(block.ullOffset));
        pState->fReopen = true;
        break;
    }
    return got;
}

// Pull for a stream read forward only: one view from the first block, no
// block list. The end is where the IOProc has taken every byte the stream
// gave before it ended.
size_t PullForward(wdf_file *pFile, ReadState *pState, uint8_t *pbDest, size_t cbWant, int *pStatus) {
    size_t got = TakeCarry(pState, pbDest, cbWant);
    Window &window = *pState->view.pWindow;
    while (got < cbWant && !pState->fAtEnd) {
        if (pState->fLost) {
            *pStatus = Fail(pFile, WDF_ERR_NOT_SEEKABLE,
                            "after a failure the stream could not go back to where the read path needs it");
            break;
        }
        const size_t rest = cbWant - got;
        const bool fIntoCarry = rest < 4;
        uint8_t *pbTarget = fIntoCarry ? pState->abCarry : pbDest + got;
        const size_t ask = fIntoCarry ? 4 : std::min(rest & ~size_t{3}, kLargestAsk);
        const uint64_t ullBefore = WindowFileOffset(window);
        const LONG lGot = mmioRead(pState->view.hmmio, reinterpret_cast<char *>(pbTarget), static_cast<LONG>(ask));
        const size_t r = lGot > 0 ? static_cast<size_t>(lGot) : 0;
        pState->ullIoBytes += r;
        if (fIntoCarry) {
            const size_t use = std::min(r, rest);
            std::memcpy(pbDest + got, pState->abCarry, use);
            pState->cbCarry = r - use;
            std::memmove(pState->abCarry, pState->abCarry + use, pState->cbCarry);
            got += use;
        } else {
            got += r;
        }
        // A failure of a stream that cannot go back may have left the read
        // path inside a block: nothing it reads later can be trusted.
        if (window.fStreamFailed || window.fRefusedPlace) {
            pState->fLost = true;
            *pStatus = window.fStreamFailed ? Fail(pFile, WDF_ERR_IO, "%s", StreamFailureText(pFile->stream))
                                            : Fail(pFile, WDF_ERR_NOT_SEEKABLE,
                                                   "the stream cannot go back to where the read path needs it");
            break;
        }
        if (lGot < 0) {
            *pStatus = ReadFailure(pFile, pState->view);
            break;
        }
        if (r == ask) continue;
        const uint64_t ullAfter = WindowFileOffset(window);
        if (pFile->stream.fEnded && ullAfter >= pFile->stream.ullSize) {
            pState->fAtEnd = true;
            pFile->fLengthKnown = true;
            pFile->ullTotalBytes = pState->ullIoBytes;
            break;
        }
        if (r == 0 && ullAfter == ullBefore) {
            // Nothing delivered and nothing passed: memory was short, and the
            // read path stands at the block's header again.
            *pStatus = Fail(pFile, WDF_ERR_NO_MEMORY, "memory ran short decoding a block");
            break;
        }
    }
    return got;
}

size_t PullAny(wdf_file *pFile, uint8_t *pbDest, size_t cbWant, int *pStatus) {
    if (!pFile->stream.fSeekable) return PullForward(pFile, &pFile->read, pbDest, cbWant, pStatus);
    return Pull(pFile, &pFile->read, pbDest, cbWant, pStatus, true);
}

// Bytes of a partial frame go back before the carry.
void PushBack(wdf_file *pFile, const uint8_t *pb, size_t n) {
    ReadState &state = pFile->read;
    std::memmove(state.abCarry + n, state.abCarry, state.cbCarry);
    std::memcpy(state.abCarry, pb, n);
    state.cbCarry += n;
}

enum class SampleKind { kPcm, kInt16, kInt32, kFloat };

int64_t ReadFrames(wdf_file *pFile, void *pOut, size_t frames, SampleKind kind) {
    if (!IsHandle(pFile)) return -1;
    if (pFile->mode != wdf_file::Mode::kReading) {
        Fail(pFile, WDF_ERR_BAD_STATE, "no file is open for reading");
        return -1;
    }
    if (frames == 0) {
        Succeed(pFile);
        return 0;
    }
    const size_t fb = pFile->ulFrameBytes;
    const size_t samplesPerFrame = pFile->usChannels;
    if (pOut == nullptr || frames > SIZE_MAX / (samplesPerFrame * 4) || frames > INT64_MAX / 4) {
        Fail(pFile, WDF_ERR_INVALID_ARGUMENT, pOut == nullptr ? "no buffer for the samples" : "too many frames asked");
        return -1;
    }
    int status = WDF_OK;
    size_t done = 0;
    const bool fDirect = kind == SampleKind::kPcm || (kind == SampleKind::kInt16 && pFile->usBits == 16);
    if (fDirect) {
        auto *pb = static_cast<uint8_t *>(pOut);
        const size_t got = PullAny(pFile, pb, frames * fb, &status);
        done = got / fb;
        PushBack(pFile, pb + done * fb, got % fb);
    } else {
        uint8_t *pbScratch = Scratch(pFile);
        if (pbScratch == nullptr) {
            Fail(pFile, WDF_ERR_NO_MEMORY, "no memory to convert the samples");
            return -1;
        }
        const size_t perChunk = kScratchBytes / fb;
        while (done < frames && status == WDF_OK) {
            const size_t n = std::min(perChunk, frames - done);
            const size_t got = PullAny(pFile, pbScratch, n * fb, &status);
            const size_t m = got / fb;
            const size_t at = done * samplesPerFrame;
            switch (kind) {
                case SampleKind::kInt16: PcmToInt16(pbScratch, m * samplesPerFrame, pFile->usBits, static_cast<int16_t *>(pOut) + at); break;
                case SampleKind::kInt32: PcmToInt32(pbScratch, m * samplesPerFrame, pFile->usBits, static_cast<int32_t *>(pOut) + at); break;
                case SampleKind::kFloat: PcmToFloat(pbScratch, m * samplesPerFrame, pFile->usBits, static_cast<float *>(pOut) + at); break;
                case SampleKind::kPcm: break;
            }
            PushBack(pFile, pbScratch + m * fb, got % fb);
            done += m;
            if (got < n * fb) break;
        }
    }
    if (status != WDF_OK) return done == 0 ? -1 : static_cast<int64_t>(done);
    Succeed(pFile);
    return static_cast<int64_t>(done);
}

// The block that holds delivered byte ullTarget (below the total).
size_t FindBlock(const wdf_file *pFile, uint64_t ullTarget) {
    const BlockEntry *pBegin = pFile->blocks.pItems;
    const BlockEntry *pEnd = pBegin + pFile->blocks.count;
    const BlockEntry *pAfter = std::upper_bound(
        pBegin, pEnd, ullTarget, [](uint64_t target, const BlockEntry &block) { return target < block.ullFirstByte; });
    return static_cast<size_t>(pAfter - pBegin) - 1;
}

int OpenReadingStream(wdf_file *pFile) {
    const int status = OpenReading(pFile);
    if (status != WDF_OK) {
        AbandonStream(&pFile->stream);
        return status;
    }
    pFile->mode = wdf_file::Mode::kReading;
    Succeed(pFile);
    return WDF_OK;
}

int CheckOpenable(wdf_file *pFile) {
    if (pFile->mode != wdf_file::Mode::kNothingOpen) {
        return Fail(pFile, WDF_ERR_BAD_STATE, "a file is open on this handle already");
    }
    return WDF_OK;
}

}  // namespace

void CloseView(ReadView *pView) {
    if (pView->hmmio != nullptr) mmioClose(pView->hmmio, 0);
    FreeWindow(pView->pWindow);
    *pView = ReadView{};
}

int OpenReading(wdf_file *pFile) {
    pFile->blocks.Release();
    pFile->ullTotalBytes = 0;
    pFile->fDamaged = false;
    pFile->fLengthKnown = false;
    pFile->read = ReadState{};
    ByteStream &stream = pFile->stream;
    if (!PrepareReading(&stream)) return Fail(pFile, WDF_ERR_NO_MEMORY, "no memory to read the stream");
    size_t cbHeader = 0;
    if (ReadStream(&stream, 0, pFile->abHeader, kFileHeaderBytes, &cbHeader) != StreamResult::kOk) {
        return Fail(pFile, WDF_ERR_IO, "cannot be read: %s", StreamFailureText(stream));
    }
    // A header read short from a stream that cannot seek is the whole file.
    const uint64_t ullFileSize = stream.fSeekable ? stream.ullSize : cbHeader;
    char szWhy[200];
    int status = ClassifyHeader(pFile->abHeader, cbHeader, ullFileSize, szWhy, sizeof szWhy);
    if (status != WDF_OK) return Fail(pFile, status, "%s", szWhy);
    if (!EnsureWindowStorageInstalled()) {
        return Fail(pFile, WDF_ERR_MMIO, "the library's storage system cannot be installed with the MMIO layer");
    }

    ReadView &view = pFile->read.view;
    const uint64_t ullLength = stream.fSeekable ? std::min(stream.ullSize - kFileHeaderBytes, kWindowData) : 0;
    status = OpenView(pFile, kFileHeaderBytes, ullLength, !stream.fSeekable, &view);
    if (status != WDF_OK) return status;
    LONG lGot = 0;
    if (mmioGetHeader(view.hmmio, &pFile->audio, sizeof pFile->audio, &lGot, 0, 0) != 0 ||
        lGot != static_cast<LONG>(sizeof pFile->audio)) {
        CloseView(&view);
        return Fail(pFile, WDF_ERR_MMIO, "the WDF IOProc reports no audio header for it");
    }
    const WAVE_HEADER &wave = pFile->audio.mmXWAVHeader.WAVEHeader;
    pFile->ulRate = wave.ulSamplesPerSec;
    pFile->usChannels = wave.usChannels;
    pFile->usHeaderBits = wave.usBitsPerSample;
    // The read path decodes every width but 16 as 8-bit audio.
    pFile->usBits = wave.usBitsPerSample == 16 ? 16 : 8;
    pFile->ulFrameBytes = static_cast<uint32_t>(pFile->usChannels) * (pFile->usBits / 8);
    if (pFile->ulFrameBytes == 0) {
        CloseView(&view);
        return Fail(pFile, WDF_ERR_MMIO, "the WDF IOProc reports no channels for it");
    }
    if (pFile->usHeaderBits != 8 && pFile->usHeaderBits != 16) pFile->fDamaged = true;

    if (!stream.fSeekable) {
        view.firstBlock = 0;
        view.endBlock = SIZE_MAX;
        return WDF_OK;
    }
    status = WalkBlocks(pFile);
    if (status != WDF_OK) {
        CloseView(&view);
        pFile->blocks.Release();
        return status;
    }
    pFile->fLengthKnown = true;
    if (ullLength == stream.ullSize - kFileHeaderBytes) {
        view.firstBlock = 0;
        view.endBlock = pFile->blocks.count;
    } else {
        CloseView(&view);  // the first read opens a view that ends at a block
    }
    return WDF_OK;
}

void CloseReading(wdf_file *pFile) {
    CloseView(&pFile->read.view);
    pFile->read = ReadState{};
    pFile->blocks.Release();
}

uint64_t ReadPosition(const wdf_file *pFile) {
    const ReadState &state = pFile->read;
    uint64_t ullIo = state.ullIoBytes;
    if (pFile->stream.fSeekable) {
        ullIo = state.cursorBlock < pFile->blocks.count
                    ? pFile->blocks.pItems[state.cursorBlock].ullFirstByte + state.ullCursorInBlock
                    : pFile->ullTotalBytes;
    }
    return ullIo - state.cbCarry;
}

}  // namespace wdflib

using namespace wdflib;

extern "C" {

int wdf_open_path(wdf_file *file, const char *path) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (path == nullptr) return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no path");
    if (CheckOpenable(file) != WDF_OK) return file->lastError;
    const int status = OpenHostStream(&file->stream, path, false, file->szMessage, sizeof file->szMessage);
    if (status != WDF_OK) {
        file->lastError = status;
        return status;
    }
    return OpenReadingStream(file);
}

int wdf_open_memory(wdf_file *file, const void *data, size_t size) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (data == nullptr && size > 0) return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no memory to read");
    if (CheckOpenable(file) != WDF_OK) return file->lastError;
    OpenMemoryStream(&file->stream, data, size);
    return OpenReadingStream(file);
}

int wdf_open_io(wdf_file *file, const wdf_io *io, void *user) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (io == nullptr || io->struct_size < sizeof(wdf_io) || io->read == nullptr) {
        return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no callbacks, no read callback, or a struct_size too small");
    }
    if (CheckOpenable(file) != WDF_OK) return file->lastError;
    const int status = OpenCallbackStream(&file->stream, *io, user, false, file->szMessage, sizeof file->szMessage);
    if (status != WDF_OK) {
        file->lastError = status;
        AbandonStream(&file->stream);
        return status;
    }
    return OpenReadingStream(file);
}

int64_t wdf_read_int16(wdf_file *file, int16_t *samples, size_t frames) {
    return ReadFrames(file, samples, frames, SampleKind::kInt16);
}

int64_t wdf_read_int32(wdf_file *file, int32_t *samples, size_t frames) {
    return ReadFrames(file, samples, frames, SampleKind::kInt32);
}

int64_t wdf_read_float(wdf_file *file, float *samples, size_t frames) {
    return ReadFrames(file, samples, frames, SampleKind::kFloat);
}

int64_t wdf_read_pcm(wdf_file *file, void *pcm, size_t frames) { return ReadFrames(file, pcm, frames, SampleKind::kPcm); }

int64_t wdf_seek(wdf_file *file, uint64_t frame) {
    if (!IsHandle(file)) return -1;
    if (file->mode != wdf_file::Mode::kReading) {
        Fail(file, WDF_ERR_BAD_STATE, "no file is open for reading");
        return -1;
    }
    const uint64_t fb = file->ulFrameBytes;
    const uint64_t ullPosition = ReadPosition(file);
    if (frame > static_cast<uint64_t>(INT64_MAX) / fb) {
        Fail(file, WDF_ERR_INVALID_ARGUMENT, "frame %llu is past the end", static_cast<unsigned long long>(frame));
        return -1;
    }
    const uint64_t ullTarget = frame * fb;
    if (!file->stream.fSeekable) {
        if (ullTarget == ullPosition) {
            Succeed(file);
            return static_cast<int64_t>(frame);
        }
        Fail(file, WDF_ERR_NOT_SEEKABLE, "a stream read forward only cannot seek");
        return -1;
    }
    if (ullTarget > file->ullTotalBytes) {
        Fail(file, WDF_ERR_INVALID_ARGUMENT, "frame %llu is past the end (%llu frames)",
             static_cast<unsigned long long>(frame), static_cast<unsigned long long>(file->ullTotalBytes / fb));
        return -1;
    }
    if (ullTarget == ullPosition && !file->read.fReopen) {
        Succeed(file);
        return static_cast<int64_t>(frame);
    }
    ReadState fresh;
    if (ullTarget == file->ullTotalBytes) {
        fresh.cursorBlock = file->blocks.count;
    } else {
        const size_t k = FindBlock(file, ullTarget);
        fresh.cursorBlock = k;
        fresh.ullCursorInBlock = ullTarget - file->blocks.pItems[k].ullFirstByte;
        fresh.fReopen = true;
        if (EnsureView(file, &fresh) != WDF_OK) {
            CloseView(&fresh.view);
            return -1;
        }
    }
    CloseView(&file->read.view);
    file->read = fresh;
    Succeed(file);
    return static_cast<int64_t>(frame);
}

}  // extern "C"
