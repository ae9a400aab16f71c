// Reading: the open (the header's classification, the IOProc's first
// view), reads of what the read path delivers, and sample-accurate seeks.
//
// Reads follow the read path as any application does: a short answer is
// the end only when the IOProc has taken the file (or the view) to its
// last byte; otherwise the read path stopped at a block it cannot deliver,
// and the next read goes on behind it. The block list is needed only to
// place a view: at a seek (the block that holds the target is decoded from
// its start, and what lies before the target is dropped), at the end of a
// view in a file longer than one window, and after a failure, when the
// view is opened again at the position, which makes a retry exact
// whatever state the failure left the IOProc in.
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

// The view from block k takes the blocks that end within a window's reach
// of k's offset; SIZE_MAX for a view that reaches the end of the file.
int ViewBounds(wdf_file *pFile, size_t k, uint64_t *pullLength, size_t *pEnd) {
    const uint64_t ullBase = pFile->blocks[k].offset();
    const uint64_t ullFileSize = pFile->stream.ullSize;
    if (ullFileSize - ullBase <= kWindowData) {
        *pullLength = ullFileSize - ullBase;
        *pEnd = SIZE_MAX;
        return WDF_OK;
    }
    const uint64_t ullLimit = ullBase + kWindowData;
    const int status = ListBlocksEndingPast(pFile, ullLimit);
    if (status != WDF_OK) return status;
    size_t lo = k;
    size_t hi = pFile->blocks.count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (BlockEnd(pFile, mid) > ullLimit) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    *pEnd = lo;
    *pullLength = pFile->blocks[lo].offset() - ullBase;
    return WDF_OK;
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
    int status = ViewBounds(pFile, k, &ullLength, &end);
    if (status != WDF_OK) return status;
    status = OpenView(pFile, pFile->blocks[k].offset(), ullLength, false, pView);
    if (status != WDF_OK) return status;
    pView->endBlock = end;
    return WDF_OK;
}

// Why a read through the view failed.
int ReadFailure(wdf_file *pFile, const ReadView &view) {
    if (view.pWindow->fStreamFailed) return Fail(pFile, WDF_ERR_IO, "%s", StreamFailureText(pFile->stream));
    if (view.pWindow->fRefusedPlace) {
        return Fail(pFile, WDF_ERR_NOT_SEEKABLE, "the stream cannot go back to where the read path needs it");
    }
    return Fail(pFile, WDF_ERR_MMIO, "the WDF IOProc refuses to read (MMIO error %u)",
                static_cast<unsigned>(mmioGetLastError(view.hmmio)));
}

// The block that holds delivered byte ullTarget (below the listed total).
size_t FindBlock(const wdf_file *pFile, uint64_t ullTarget) {
    // The last block whose first byte is at or before the target.
    size_t lo = 0;
    size_t hi = pFile->blocks.count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (ullTarget < pFile->blocks[mid].firstByte()) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo - 1;
}

// Hands out what the carry holds, up to cb bytes; the count.
size_t TakeCarry(ReadState *pState, uint8_t *pbDest, size_t cb) {
    const size_t take = std::min(pState->cbCarry, cb);
    std::memcpy(pbDest, pState->abCarry, take);
    pState->cbCarry -= take;
    std::memmove(pState->abCarry, pState->abCarry + take, pState->cbCarry);
    return take;
}

// Places *pState at delivered byte ullTarget: a view opened at the block
// that holds it, decoded up to it (a part of a 4-byte word past the target
// goes to the carry). On failure the state keeps no view and fReopen.
int PlaceAt(wdf_file *pFile, ReadState *pState, uint64_t ullTarget) {
    CloseView(&pState->view);
    pState->cbCarry = 0;
    pState->fReopen = true;
    pState->fAtEnd = false;
    pState->ullIoBytes = ullTarget;
    int status = ListBlocksPast(pFile, ullTarget);
    if (status != WDF_OK) return status;
    if (ullTarget >= pFile->ullTotalBytes) {
        pState->fAtEnd = true;
        pState->fReopen = false;
        return WDF_OK;
    }
    const size_t k = FindBlock(pFile, ullTarget);
    status = OpenViewAt(pFile, k, &pState->view);
    if (status != WDF_OK) return status;
    uint64_t ullSkip = ullTarget - pFile->blocks[k].firstByte();
    uint8_t *pbScratch = ullSkip >= 4 ? Scratch(pFile) : pState->abCarry;
    if (pbScratch == nullptr) status = Fail(pFile, WDF_ERR_NO_MEMORY, "no memory to decode up to the position");
    while (status == WDF_OK && ullSkip > 0) {
        // Whole 4-byte words into the scratch; the last part of one into the carry.
        const bool fLastWord = ullSkip < 4;
        const size_t ask = fLastWord ? 4 : static_cast<size_t>(std::min<uint64_t>(ullSkip & ~uint64_t{3}, kScratchBytes));
        uint8_t *pbInto = fLastWord ? pState->abCarry : pbScratch;
        const LONG lGot = mmioRead(pState->view.hmmio, reinterpret_cast<char *>(pbInto), static_cast<LONG>(ask));
        if (lGot < 0) {
            status = ReadFailure(pFile, pState->view);
        } else if (static_cast<uint64_t>(lGot) < std::min<uint64_t>(ask, ullSkip)) {
            status = pState->view.pWindow->fStreamFailed
                         ? Fail(pFile, WDF_ERR_IO, "%s", StreamFailureText(pFile->stream))
                         : Fail(pFile, WDF_ERR_NO_MEMORY, "memory ran short decoding block %zu at offset %llu", k,
                                static_cast<unsigned long long>(pFile->blocks[k].offset()));
        } else if (fLastWord) {
            pState->cbCarry = static_cast<size_t>(lGot) - static_cast<size_t>(ullSkip);
            std::memmove(pState->abCarry, pState->abCarry + ullSkip, pState->cbCarry);
            pState->ullIoBytes += pState->cbCarry;
            ullSkip = 0;
        } else {
            ullSkip -= static_cast<uint64_t>(lGot);
        }
    }
    if (status != WDF_OK) {
        CloseView(&pState->view);
        pState->cbCarry = 0;
        pState->ullIoBytes = ullTarget;
        return status;
    }
    pState->fReopen = false;
    return WDF_OK;
}

// True when the IOProc has taken the view to its last byte.
bool AtViewEnd(const wdf_file *pFile, const ReadView &view) {
    const Window &window = *view.pWindow;
    const uint64_t ullAt = WindowFileOffset(window);
    if (window.fUnbounded) return pFile->stream.fEnded && ullAt >= pFile->stream.ullSize;
    return ullAt >= window.ullBase + window.ullLength;
}

// Reads up to cbWant bytes of what the read path delivers into pbDest, from
// the position on; *pStatus receives a failure that stopped it.
size_t Pull(wdf_file *pFile, ReadState *pState, uint8_t *pbDest, size_t cbWant, int *pStatus) {
    const bool fSeekable = pFile->stream.fSeekable;
    size_t got = 0;
    while (got < cbWant) {
        if (pState->cbCarry > 0) {
            got += TakeCarry(pState, pbDest + got, cbWant - got);
            continue;
        }
        if (pState->fAtEnd) break;
        if (pState->fLost) {
            *pStatus = Fail(pFile, WDF_ERR_NOT_SEEKABLE,
                            "after a failure the stream could not go back to where the read path needs it");
            break;
        }
        if (fSeekable && (pState->fReopen || pState->view.hmmio == nullptr)) {
            const int status = PlaceAt(pFile, pState, pState->ullIoBytes);
            if (status != WDF_OK) {
                *pStatus = status;
                break;
            }
            continue;
        }
        const size_t rest = cbWant - got;
        const bool fIntoCarry = rest < 4;
        uint8_t *pbTarget = fIntoCarry ? pState->abCarry : pbDest + got;
        const size_t ask = fIntoCarry ? 4 : std::min(rest & ~size_t{3}, kLargestAsk);
        const Window &window = *pState->view.pWindow;
        const uint64_t ullBefore = WindowFileOffset(window);
        const LONG lGot = mmioRead(pState->view.hmmio, reinterpret_cast<char *>(pbTarget), static_cast<LONG>(ask));
        const size_t r = lGot > 0 ? static_cast<size_t>(lGot) : 0;
        pState->ullIoBytes += r;
        if (fIntoCarry) {
            pState->cbCarry = r;
        } else {
            got += r;
        }
        // What the IOProc delivered before a failure is the file's; where it
        // stands after one is not known: a view opened again at the
        // position goes on, a stream that cannot seek is lost.
        if (lGot < 0 || window.fStreamFailed || window.fRefusedPlace) {
            *pStatus = ReadFailure(pFile, pState->view);
            if (fSeekable) {
                pState->fReopen = true;
            } else if (window.fStreamFailed || window.fRefusedPlace) {
                pState->fLost = true;
            }
            break;
        }
        if (r == ask) continue;
        if (AtViewEnd(pFile, pState->view)) {
            // A view that does not reach the end of the file is followed by
            // the next, opened at the position.
            if (fSeekable && pState->view.endBlock != SIZE_MAX) {
                pState->fReopen = true;
                continue;
            }
            pState->fAtEnd = true;
            if (!fSeekable) {
                pFile->fLengthKnown = true;
                pFile->ullTotalBytes = pState->ullIoBytes;
            }
            continue;  // hands out the carry
        }
        if (r == 0 && WindowFileOffset(window) == ullBefore) {
            // Nothing delivered and nothing passed: memory was short, and the
            // read path stands at the block's header again.
            *pStatus = Fail(pFile, WDF_ERR_NO_MEMORY, "memory ran short decoding a block");
            break;
        }
        // The read path stopped at a block it cannot deliver, and passed it.
    }
    return got;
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
        const size_t got = Pull(pFile, &pFile->read, pb, frames * fb, &status);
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
            const size_t got = Pull(pFile, &pFile->read, pbScratch, n * fb, &status);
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
    pFile->tally = BlockTally{};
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
    if (ullFileSize > kMaxListedFileBytes) {
        return Fail(pFile, WDF_ERR_IO, "is larger than 32 TiB, more than the list of its blocks addresses");
    }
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

    view.endBlock = SIZE_MAX;
    if (!stream.fSeekable) return WDF_OK;
    // The blocks are listed as reading, seeking or the caller need them.
    pFile->walker = Walker{};
    pFile->walker.ullNext = kFileHeaderBytes;
    pFile->walker.fDone = stream.ullSize <= kFileHeaderBytes;
    pFile->fLengthKnown = pFile->walker.fDone;
    // In a file longer than a window, the first read opens a view that ends at a block.
    if (ullLength != stream.ullSize - kFileHeaderBytes) {
        CloseView(&view);
        pFile->read.fReopen = true;
    }
    return WDF_OK;
}

void CloseReading(wdf_file *pFile) {
    CloseView(&pFile->read.view);
    StopWalk(pFile);
    pFile->read = ReadState{};
    pFile->blocks.Release();
}

uint64_t ReadPosition(const wdf_file *pFile) { return pFile->read.ullIoBytes - pFile->read.cbCarry; }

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

int64_t wdf_read_bytes(wdf_file *file, void *buffer, size_t bytes) {
    if (!IsHandle(file)) return -1;
    if (file->mode != wdf_file::Mode::kReading) {
        Fail(file, WDF_ERR_BAD_STATE, "no file is open for reading");
        return -1;
    }
    if (bytes == 0) {
        Succeed(file);
        return 0;
    }
    if (buffer == nullptr || bytes > static_cast<size_t>(INT64_MAX)) {
        Fail(file, WDF_ERR_INVALID_ARGUMENT, buffer == nullptr ? "no buffer for the bytes" : "too many bytes asked");
        return -1;
    }
    int status = WDF_OK;
    const size_t got = Pull(file, &file->read, static_cast<uint8_t *>(buffer), bytes, &status);
    if (status != WDF_OK) return got == 0 ? -1 : static_cast<int64_t>(got);
    Succeed(file);
    return static_cast<int64_t>(got);
}

int wdf_get_file_header(wdf_file *file, void *header, size_t size, size_t *header_bytes) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (header == nullptr && size > 0) return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no buffer for the header");
    if (file->mode != wdf_file::Mode::kReading) return Fail(file, WDF_ERR_BAD_STATE, "no file is open for reading");
    // An open succeeds only with the whole header read.
    if (size > 0) std::memcpy(header, file->abHeader, std::min(size, sizeof file->abHeader));
    if (header_bytes != nullptr) *header_bytes = sizeof file->abHeader;
    Succeed(file);
    return WDF_OK;
}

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
    // The blocks as far as the target (all of them for the end).
    if (ListBlocksPast(file, ullTarget) != WDF_OK) return -1;
    if (ullTarget > file->ullTotalBytes) {
        Fail(file, WDF_ERR_INVALID_ARGUMENT, "frame %llu is past the end (%llu frames)",
             static_cast<unsigned long long>(frame), static_cast<unsigned long long>(file->ullTotalBytes / fb));
        return -1;
    }
    if (ullTarget == ullPosition && !file->read.fReopen) {
        Succeed(file);
        return static_cast<int64_t>(frame);
    }
    // The next read opens a view at the block that holds the target and
    // decodes up to it: a failure there is a failure of that read, which a
    // later read tries again.
    ReadState &state = file->read;
    CloseView(&state.view);
    state.ullIoBytes = ullTarget;
    state.cbCarry = 0;
    state.fAtEnd = ullTarget == file->ullTotalBytes;
    state.fReopen = !state.fAtEnd;
    Succeed(file);
    return static_cast<int64_t>(frame);
}

}  // extern "C"
