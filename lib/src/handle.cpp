// Handles: creation and release, the last error, what is open and where
// it stands, and the IOProc opens that reading and writing share.
#include "handle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "wdf_ioproc.h"

namespace wdflib {

int Fail(wdf_file *pFile, int status, const char *pszFormat, ...) {
    pFile->lastError = status;
    va_list args;
    va_start(args, pszFormat);
    // Text beyond 511 characters is cut, since vsnprintf counts the terminator in the 512 bytes of
    // szMessage and always writes it.
    std::vsnprintf(pFile->szMessage, sizeof pFile->szMessage, pszFormat, args);
    va_end(args);
    return status;
}

void Succeed(wdf_file *pFile) {
    pFile->lastError = WDF_OK;
    pFile->szMessage[0] = '\0';
}

// The null test must come first, because the magic is read through the pointer.
bool IsHandle(const wdf_file *pFile) { return pFile != nullptr && pFile->ulMagic == kHandleMagic; }

uint8_t *Scratch(wdf_file *pFile) {
    // Taken once and kept until wdf_delete() frees it. A failed attempt leaves the pointer null,
    // so the next call tries again.
    if (pFile->pbScratch == nullptr) pFile->pbScratch = static_cast<uint8_t *>(AllocMemory(kScratchBytes));
    return pFile->pbScratch;
}

Window *NewWindow() {
    void *p = AllocMemory(sizeof(Window));
    if (p == nullptr) return nullptr;
    // AllocMemory gives raw memory; the placement new gives the members their initial values
    // before InitWindow works on them.
    auto *pWindow = new (p) Window{};
    InitWindow(pWindow);
    return pWindow;
}

void FreeWindow(Window *pWindow) {
    if (pWindow == nullptr) return;
    pWindow->ulMagic = 0;  // a stale name no longer opens it
    FreeMemory(pWindow);
}

HMMIO OpenThroughIOProc(Window *pWindow, ULONG ulFlags, ULONG ulEncoderLevel, ULONG *pulError) {
    char szName[64];
    WindowName(pWindow, szName, sizeof szName);
    MMIOINFO info;
    // Zeroed so that every field not set below, and ulErrorRet after the open, starts from zero.
    std::memset(&info, 0, sizeof info);
    // The IOProc by address: whatever else a host has installed under
    // "WDF " does not come into it.
    info.pIOProc = MMIOENTRY;
    info.fccChildIOProc = kWindowStorage;
    info.aulInfo[0] = ulEncoderLevel;
    HMMIO hmmio = mmioOpen(szName, &info, ulFlags);
    *pulError = hmmio == nullptr ? info.ulErrorRet : 0;
    return hmmio;
}

const char *StreamFailureText(const ByteStream &stream) {
    return stream.szFailure[0] != '\0' ? stream.szFailure : "the storage failed";
}

}  // namespace wdflib

using namespace wdflib;

extern "C" {

wdf_file *wdf_new(void) {
    void *p = AllocMemory(sizeof(wdf_file));
    if (p == nullptr) return nullptr;
    auto *pFile = new (p) wdf_file{};
    pFile->ulMagic = kHandleMagic;
    return pFile;
}

void wdf_delete(wdf_file *file) {
    if (!IsHandle(file)) return;
    // An open recording is finished here like any other close, but its status and padding count
    // are dropped. A caller who needs them calls wdf_close() first.
    if (file->mode != wdf_file::Mode::kNothingOpen) wdf_close(file, nullptr);
    FreeMemory(file->pbScratch);
    file->ulMagic = 0;
    file->~wdf_file();
    FreeMemory(file);
}

int wdf_last_error(const wdf_file *file) { return IsHandle(file) ? file->lastError : WDF_ERR_INVALID_ARGUMENT; }

const char *wdf_last_message(const wdf_file *file) { return IsHandle(file) ? file->szMessage : "no handle"; }

}  // extern "C"

namespace {

// wdf_get_info(), with or without the walk of every block.
int GetInfo(wdf_file *file, wdf_info *info, bool fWalk) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    // The record must reach at least through bits. A shorter one is refused before anything is
    // written to it.
    if (info == nullptr || info->struct_size < offsetof(wdf_info, bits) + sizeof info->bits) {
        return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no info record, or one too small (struct_size)");
    }
    if (file->mode == wdf_file::Mode::kNothingOpen) return Fail(file, WDF_ERR_BAD_STATE, "no file is open");
    wdf_info full;
    std::memset(&full, 0, sizeof full);
    // Carried over so that the copy at the end gives the caller back its own size.
    full.struct_size = info->struct_size;
    full.rate = file->ulRate;
    full.channels = file->usChannels;
    full.bits = file->usBits;
    full.header_bits = file->mode == wdf_file::Mode::kReading ? file->usHeaderBits : file->usBits;
    // A stream that cannot seek is not walked, so its block counts cover only what has been listed
    // so far. A failed walk returns here with the caller's record untouched.
    if (fWalk && file->mode == wdf_file::Mode::kReading && file->stream.fSeekable) {
        const int listed = ListAllBlocks(file);
        if (listed != WDF_OK) return listed;
    }
    if (file->mode == wdf_file::Mode::kReading) {
        // Rounded down to whole frames: with ulFrameBytes 4, 1002 bytes give 250 frames, while
        // pcm_bytes still says 1002.
        full.frames = file->fLengthKnown ? file->ullTotalBytes / file->ulFrameBytes : 0;
        full.pcm_bytes = file->fLengthKnown ? file->ullTotalBytes : 0;
        full.blocks = file->blocks.count;
        full.damaged = file->fDamaged ? 1 : 0;
        full.seekable = file->stream.fSeekable ? 1 : 0;
        full.length_known = file->fLengthKnown ? 1 : 0;
        for (size_t i = 0; i < 6; ++i) {
            full.blocks_of_kind[i] = file->tally.aullOfKind[i];
            full.rejected_for[i] = file->tally.aullRejectedFor[i];
        }
        full.silent_blocks = file->tally.ullSilent;
    } else {
        full.frames = file->rec.ullFramesTaken;
        full.pcm_bytes = file->rec.ullFramesTaken * file->ulFrameBytes;
        full.blocks = file->rec.ullBlocksWritten;
        full.length_known = 1;
        full.writing = 1;
    }
    // The smaller size wins: a record of 24 bytes gets the first 24 bytes of full, and one larger
    // than full keeps its tail as it was.
    const size_t cb = info->struct_size < sizeof full ? info->struct_size : sizeof full;
    std::memcpy(info, &full, cb);
    Succeed(file);
    return WDF_OK;
}

}  // namespace

extern "C" {

int wdf_get_info(wdf_file *file, wdf_info *info) { return GetInfo(file, info, true); }

int wdf_set_read_threads(wdf_file *file, unsigned threads) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    // Nothing starts here: ListAllBlocks() reads the number when it next walks, and both 0 and 1
    // keep that walk on the calling thread.
    file->readThreads = threads;
    Succeed(file);
    return WDF_OK;
}

// Without the walk the call stays cheap, but blocks and the tallies count only the blocks listed
// so far.
int wdf_get_format(wdf_file *file, wdf_info *info) { return GetInfo(file, info, false); }

// The handle is const, so a failure shows only as -1 and the last error stays as it was.
int64_t wdf_tell(const wdf_file *file) {
    if (!IsHandle(file)) return -1;
    switch (file->mode) {
        case wdf_file::Mode::kReading: return static_cast<int64_t>(ReadPosition(file) / file->ulFrameBytes);
        case wdf_file::Mode::kWriting: return static_cast<int64_t>(file->rec.ullFramesTaken);
        case wdf_file::Mode::kNothingOpen: break;
    }
    return -1;
}

int wdf_close(wdf_file *file, uint64_t *padding_frames) {
    // Cleared before any check, so the caller reads 0 on every path that pads nothing, a bad
    // handle included.
    if (padding_frames != nullptr) *padding_frames = 0;
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    switch (file->mode) {
        case wdf_file::Mode::kNothingOpen: return Fail(file, WDF_ERR_BAD_STATE, "no file is open");
        case wdf_file::Mode::kWriting: {
            const int status = FinishRecording(file, padding_frames);
            // Set whatever FinishRecording() returned: a failed recording is closed too, and a
            // second wdf_close() gets WDF_ERR_BAD_STATE.
            file->mode = wdf_file::Mode::kNothingOpen;
            return status;
        }
        case wdf_file::Mode::kReading: {
            CloseReading(file);
            // The result is kept until the stream is released and the mode reset, so a failed
            // close still leaves the handle with nothing open.
            const bool fClosed = CloseStream(&file->stream);
            ReleaseStream(&file->stream);
            file->mode = wdf_file::Mode::kNothingOpen;
            if (!fClosed) return Fail(file, WDF_ERR_IO, "%s", StreamFailureText(file->stream));
            Succeed(file);
            return WDF_OK;
        }
    }
    return WDF_ERR_BAD_STATE;
}

}  // extern "C"
