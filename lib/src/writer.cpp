// Writing: a recording through the WDF IOProc, one mmioWrite per block of
// the chosen size, whatever sizes the caller writes; the last partial block
// padded at close as the wdf tool pads it; every failure reported. With
// more than one thread the blocks are coded in batches (batch_coder.h) and
// appended behind the header in order: the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "batch_coder.h"
#include "block_walk.h"
#include "handle.h"
#include "sample_convert.h"

namespace wdflib {

namespace {

constexpr uint32_t kDefaultBlockBytes = 4096;
constexpr uint32_t kLargestBlockBytes = 1U << 24;

// Ends the recording with its first failure.
int FailRecording(wdf_file *pFile, int status, const char *pszText) {
    Recording &rec = pFile->rec;
    if (rec.failure == WDF_OK) {
        rec.failure = status;
        std::snprintf(rec.szFailure, sizeof rec.szFailure, "%s", pszText);
    }
    return Fail(pFile, rec.failure, "%s", rec.szFailure);
}

// Codes and writes n bytes of PCM from the block buffer as one block.
int WriteBlock(wdf_file *pFile, size_t n) {
    Recording &rec = pFile->rec;
    const uint64_t ullExpected = BlockSizeFor(n, pFile->usBits);
    if (pFile->stream.ullSize + ullExpected > kMaxWindowBytes) {
        return FailRecording(pFile, WDF_ERR_TOO_LARGE, "the recording would grow past 2^31 - 1 bytes");
    }
    const LONG lWritten = mmioWrite(rec.hmmio, reinterpret_cast<const char *>(rec.pbBlock), static_cast<LONG>(n));
    char szText[200];
    if (rec.pWindow->fStreamFailed) return FailRecording(pFile, WDF_ERR_IO, StreamFailureText(pFile->stream));
    if (rec.pWindow->fRefusedPlace) {
        return FailRecording(pFile, WDF_ERR_IO, "the stream cannot go where the next block belongs");
    }
    if (lWritten == 0) {
        std::snprintf(szText, sizeof szText, "the WDF IOProc coded nothing of a block of %zu bytes (memory short?)", n);
        return FailRecording(pFile, WDF_ERR_NO_MEMORY, szText);
    }
    if (lWritten < 0 || static_cast<uint64_t>(lWritten) != ullExpected) {
        std::snprintf(szText, sizeof szText, "the WDF IOProc stored %ld bytes of a %llu-byte block (MMIO error %u)",
                      static_cast<long>(lWritten), static_cast<unsigned long long>(ullExpected),
                      static_cast<unsigned>(mmioGetLastError(rec.hmmio)));
        return FailRecording(pFile, WDF_ERR_MMIO, szText);
    }
    ++rec.ullBlocksWritten;
    return WDF_OK;
}

// Appends a coded batch behind the blocks written; after a failure, drops
// it. A failure inside the batch ends the recording behind the blocks
// coded before it, as it would one block at a time.
void WriteCodedBatch(wdf_file *pFile, const CodedBatch &batch) {
    Recording &rec = pFile->rec;
    if (rec.failure != WDF_OK) return;
    if (batch.cbBlocks > 0) {
        const StreamResult result = WriteStream(&pFile->stream, pFile->stream.ullSize, batch.pbBlocks, batch.cbBlocks);
        if (result == StreamResult::kFailed) {
            FailRecording(pFile, WDF_ERR_IO, StreamFailureText(pFile->stream));
            return;
        }
        if (result == StreamResult::kCannotGoBack) {
            FailRecording(pFile, WDF_ERR_IO, "the stream cannot go where the next block belongs");
            return;
        }
        rec.ullBlocksWritten += batch.ullBlocks;
    }
    if (batch.status != WDF_OK) FailRecording(pFile, batch.status, batch.pszFailure);
}

enum class Drain {
    kReady,  // the batches coded by now
    kRoom,   // as many as a new batch needs room, waiting for them
    kAll,    // every batch in flight, waiting for them
};

// Takes coded batches back, oldest first, and writes them. The recording's
// failure, if any.
int DrainBatches(wdf_file *pFile, Drain drain) {
    Recording &rec = pFile->rec;
    for (;;) {
        if (drain == Drain::kRoom && HasRoomForBatch(rec.pCoder)) break;
        CodedBatch batch;
        if (!OldestCodedBatch(rec.pCoder, drain != Drain::kReady, &batch)) break;
        WriteCodedBatch(pFile, batch);
        ReleaseOldestBatch(rec.pCoder);
    }
    return rec.failure;
}

// The n bytes at the gathering place are a block: it joins the batch, which
// goes to the workers once full.
int GatherBlock(wdf_file *pFile, size_t n) {
    Recording &rec = pFile->rec;
    const uint64_t ullExpected = BlockSizeFor(n, pFile->usBits);
    if (rec.ullProjectedSize + ullExpected > kMaxWindowBytes) {
        // The blocks before it are written, as they are one by one.
        HandOverBatch(rec.pCoder);
        DrainBatches(pFile, Drain::kAll);
        return FailRecording(pFile, WDF_ERR_TOO_LARGE, "the recording would grow past 2^31 - 1 bytes");
    }
    rec.ullProjectedSize += ullExpected;
    if (AddGatheredBlock(rec.pCoder, n)) {
        HandOverBatch(rec.pCoder);
        return DrainBatches(pFile, Drain::kReady);
    }
    return WDF_OK;
}

// Where the block being gathered goes; null (the recording failed) when no
// batch can be opened for it.
uint8_t *BlockPlace(wdf_file *pFile) {
    Recording &rec = pFile->rec;
    if (rec.pCoder == nullptr) return rec.pbBlock;
    uint8_t *pb = GatheringPlace(rec.pCoder);
    if (pb != nullptr) return pb;
    if (DrainBatches(pFile, Drain::kRoom) != WDF_OK) return nullptr;
    if (!OpenBatch(rec.pCoder)) {
        FailRecording(pFile, WDF_ERR_NO_MEMORY, "no memory for a batch of blocks");
        return nullptr;
    }
    return GatheringPlace(rec.pCoder);
}

// The record as 1.0 defined it; later fields are read only when the
// caller's struct_size covers them.
constexpr size_t kFirstFormatSize = offsetof(wdf_format, encoder_level) + sizeof(uint32_t);

// The caller's record, with the fields it is too small to hold as 0.
wdf_format FullFormat(const wdf_format &format) {
    wdf_format full;
    std::memset(&full, 0, sizeof full);
    std::memcpy(&full, &format, std::min<size_t>(format.struct_size, sizeof full));
    return full;
}

int CheckFormat(wdf_file *pFile, const wdf_format *pFormat) {
    if (pFormat == nullptr || pFormat->struct_size < kFirstFormatSize) {
        return Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "no format, or a struct_size too small");
    }
    if (pFormat->channels != 1 && pFormat->channels != 2) {
        return Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "%u channels: WDF holds mono or stereo",
                    static_cast<unsigned>(pFormat->channels));
    }
    if (pFormat->bits != 8 && pFormat->bits != 16) {
        return Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "%u bits per sample: WDF holds 8 or 16",
                    static_cast<unsigned>(pFormat->bits));
    }
    if (pFormat->rate == 0) return Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "a rate of 0");
    const uint32_t ulBlock = pFormat->block_bytes == 0 ? kDefaultBlockBytes : pFormat->block_bytes;
    if (ulBlock % 16 != 0 || ulBlock > kLargestBlockBytes) {
        return Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "block_bytes %u: a multiple of 16 from 16 to 16777216",
                    static_cast<unsigned>(ulBlock));
    }
    if (pFormat->encoder_level > WDF_ENCODER_MAX_LEVEL) {
        return Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "encoder level %u: from 0 to %u",
                    static_cast<unsigned>(pFormat->encoder_level), static_cast<unsigned>(WDF_ENCODER_MAX_LEVEL));
    }
    return WDF_OK;
}

// The audio header a recording is set up with, as an application of the
// MMIO layer fills it.
MMAUDIOHEADER AudioHeaderOf(const wdf_format &format) {
    MMAUDIOHEADER header;
    std::memset(&header, 0, sizeof header);
    header.ulHeaderLength = sizeof header;
    header.ulContentType = 2;
    header.ulMediaType = MMIO_MEDIATYPE_AUDIO;
    WAVE_HEADER &wave = header.mmXWAVHeader.WAVEHeader;
    wave.usFormatTag = WDF_PCM_FORMAT_TAG;
    wave.usChannels = format.channels;
    wave.ulSamplesPerSec = format.rate;
    wave.usBitsPerSample = format.bits;
    wave.usBlockAlign = static_cast<USHORT>(format.channels * format.bits / 8);
    wave.ulAvgBytesPerSec = format.rate * wave.usBlockAlign;
    return header;
}

void ReleaseRecording(wdf_file *pFile) {
    Recording &rec = pFile->rec;
    FreeBatchCoder(rec.pCoder);
    FreeWindow(rec.pWindow);
    FreeMemory(rec.pbBlock);
    rec = Recording{};
}

// Takes frames from a source, converting each piece into the block
// buffer, and writes every block that fills.
template <typename Convert>
int64_t TakeFrames(wdf_file *pFile, size_t frames, Convert convert) {
    Recording &rec = pFile->rec;
    const size_t fb = pFile->ulFrameBytes;
    // A batch that failed since the last call is reported now.
    if (rec.pCoder != nullptr && DrainBatches(pFile, Drain::kReady) != WDF_OK) return -1;
    size_t done = 0;
    while (done < frames) {
        uint8_t *pbBlock = BlockPlace(pFile);
        if (pbBlock == nullptr) return -1;
        const size_t room = (rec.ulBlockBytes - rec.cbPending) / fb;
        const size_t n = std::min(room, frames - done);
        convert(done, n, pbBlock + rec.cbPending);
        rec.cbPending += n * fb;
        done += n;
        rec.ullFramesTaken += n;
        if (rec.cbPending == rec.ulBlockBytes) {
            rec.cbPending = 0;
            const int status =
                rec.pCoder != nullptr ? GatherBlock(pFile, rec.ulBlockBytes) : WriteBlock(pFile, rec.ulBlockBytes);
            if (status != WDF_OK) return -1;
        }
    }
    Succeed(pFile);
    return static_cast<int64_t>(frames);
}

int64_t WriteFrames(wdf_file *pFile, const void *pSource, size_t frames, bool fInt16) {
    if (!IsHandle(pFile)) return -1;
    if (pFile->mode != wdf_file::Mode::kWriting) {
        Fail(pFile, WDF_ERR_BAD_STATE, "no file is open for writing");
        return -1;
    }
    Recording &rec = pFile->rec;
    if (rec.failure != WDF_OK) {
        Fail(pFile, rec.failure, "the recording ended with an earlier failure: %s", rec.szFailure);
        return -1;
    }
    if (pSource == nullptr && frames > 0) {
        Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "no samples");
        return -1;
    }
    if (frames > INT64_MAX / 4) {
        Fail(pFile, WDF_ERR_INVALID_ARGUMENT, "too many frames");
        return -1;
    }
    const size_t channels = pFile->usChannels;
    const unsigned bits = pFile->usBits;
    if (fInt16) {
        const auto *pSamples = static_cast<const int16_t *>(pSource);
        return TakeFrames(pFile, frames, [&](size_t at, size_t n, uint8_t *pbOut) {
            Int16ToPcm(pSamples + at * channels, n * channels, bits, pbOut);
        });
    }
    const auto *pb = static_cast<const uint8_t *>(pSource);
    const size_t fb = pFile->ulFrameBytes;
    return TakeFrames(pFile, frames, [&](size_t at, size_t n, uint8_t *pbOut) { std::memcpy(pbOut, pb + at * fb, n * fb); });
}

int CreateOn(wdf_file *pFile, const wdf_format &format) {
    const int status = StartRecording(pFile, format);
    if (status != WDF_OK) {
        AbandonStream(&pFile->stream);
        return status;
    }
    pFile->mode = wdf_file::Mode::kWriting;
    Succeed(pFile);
    return WDF_OK;
}

}  // namespace

int StartRecording(wdf_file *pFile, const wdf_format &format) {
    Recording &rec = pFile->rec;
    rec = Recording{};
    rec.ulBlockBytes = format.block_bytes == 0 ? kDefaultBlockBytes : format.block_bytes;
    rec.ulLevel = format.encoder_level;
    pFile->ulRate = format.rate;
    pFile->usChannels = format.channels;
    pFile->usBits = format.bits;
    pFile->usHeaderBits = format.bits;
    pFile->ulFrameBytes = static_cast<uint32_t>(format.channels) * format.bits / 8;
    pFile->audio = AudioHeaderOf(format);
    if (!EnsureWindowStorageInstalled()) {
        return Fail(pFile, WDF_ERR_MMIO, "the library's storage system cannot be installed with the MMIO layer");
    }
    const unsigned threads = std::min(format.threads, kMaxCodingThreads);
    if (threads > 1) {
        CoderSettings settings;
        settings.ulBlockBytes = rec.ulBlockBytes;
        settings.ulLevel = rec.ulLevel;
        settings.bits = format.bits;
        settings.audio = pFile->audio;
        settings.threads = threads;
        rec.pCoder = NewBatchCoder(settings);
    } else {
        // Room for one more group: the padding of the last block.
        rec.pbBlock = static_cast<uint8_t *>(AllocMemory(rec.ulBlockBytes + GroupBytes(format.bits)));
    }
    rec.pWindow = NewWindow();
    if ((rec.pbBlock == nullptr && rec.pCoder == nullptr) || rec.pWindow == nullptr) {
        ReleaseRecording(pFile);
        return Fail(pFile, WDF_ERR_NO_MEMORY, "no memory for the recording");
    }
    rec.pWindow->pStream = &pFile->stream;
    rec.pWindow->fWriting = true;
    ULONG ulError = 0;
    rec.hmmio = OpenThroughIOProc(rec.pWindow, MMIO_WRITE | MMIO_CREATE, rec.ulLevel, &ulError);
    if (rec.hmmio == nullptr) {
        const bool fStreamFailed = rec.pWindow->fStreamFailed;
        ReleaseRecording(pFile);
        if (fStreamFailed) return Fail(pFile, WDF_ERR_IO, "%s", StreamFailureText(pFile->stream));
        return Fail(pFile, WDF_ERR_MMIO, "the WDF IOProc cannot create it (MMIO error %u)", static_cast<unsigned>(ulError));
    }
    MMAUDIOHEADER header = pFile->audio;
    LONG lPut = 0;
    const ULONG ulSet = mmioSetHeader(rec.hmmio, &header, sizeof header, &lPut, 0, 0);
    if (ulSet != 0 || lPut != static_cast<LONG>(sizeof header) || rec.pWindow->fStreamFailed ||
        pFile->stream.ullSize < kFileHeaderBytes) {
        const bool fStreamFailed = rec.pWindow->fStreamFailed;
        mmioClose(rec.hmmio, 0);
        ReleaseRecording(pFile);
        if (fStreamFailed) return Fail(pFile, WDF_ERR_IO, "%s", StreamFailureText(pFile->stream));
        return Fail(pFile, WDF_ERR_MMIO, "the WDF IOProc cannot write the header (MMIO error %u)",
                    static_cast<unsigned>(ulSet));
    }
    rec.ullProjectedSize = pFile->stream.ullSize;
    return WDF_OK;
}

int FinishRecording(wdf_file *pFile, uint64_t *pullPadding) {
    Recording &rec = pFile->rec;
    uint64_t ullPadding = 0;
    if (rec.failure == WDF_OK && rec.cbPending > 0) {
        // Repeat the last frame up to the next whole group, so that the
        // encoder leaves no sample out.
        const size_t group = GroupBytes(pFile->usBits);
        const size_t fb = pFile->ulFrameBytes;
        uint8_t *pbBlock = BlockPlace(pFile);
        size_t cb = rec.cbPending;
        if (cb % group != 0) {
            const size_t padded = (cb / group + 1) * group;
            for (size_t at = cb; at < padded; at += fb) std::memcpy(pbBlock + at, pbBlock + cb - fb, fb);
            ullPadding = (padded - cb) / fb;
            cb = padded;
        }
        rec.cbPending = 0;
        const int status = rec.pCoder != nullptr ? GatherBlock(pFile, cb) : WriteBlock(pFile, cb);
        if (status != WDF_OK) ullPadding = 0;
    }
    if (rec.pCoder != nullptr) {
        if (rec.failure == WDF_OK) {
            HandOverBatch(rec.pCoder);
            DrainBatches(pFile, Drain::kAll);
        }
        // The workers end here, also after a failure.
        FreeBatchCoder(rec.pCoder);
        rec.pCoder = nullptr;
        // A failure found now may be of any block: the last one was not
        // written after it.
        if (rec.failure != WDF_OK) ullPadding = 0;
    }

    // The IOProc rewrites the header and closes its child, the window,
    // which closes the stream: its answer covers all of it.
    rec.pWindow->fCloseStream = true;
    const USHORT usClose = mmioClose(rec.hmmio, 0);
    rec.hmmio = nullptr;
    const Window &window = *rec.pWindow;
    if (window.fStreamFailed || window.fCloseFailed) {
        FailRecording(pFile, WDF_ERR_IO, StreamFailureText(pFile->stream));
    } else if (usClose != 0 && !(window.fRefusedPlace && !pFile->stream.fSeekable)) {
        // (A stream that cannot seek refuses the header rewrite: its header
        // stays as first written.)
        char szText[120];
        std::snprintf(szText, sizeof szText, "the WDF IOProc could not finish the file (MMIO error %u)",
                      static_cast<unsigned>(usClose));
        FailRecording(pFile, WDF_ERR_MMIO, szText);
    }
    if (!pFile->stream.fClosed && !CloseStream(&pFile->stream)) {
        FailRecording(pFile, WDF_ERR_IO, StreamFailureText(pFile->stream));
    }
    ReleaseStream(&pFile->stream);
    const int status = rec.failure;
    char szFailure[sizeof rec.szFailure];
    std::memcpy(szFailure, rec.szFailure, sizeof szFailure);
    ReleaseRecording(pFile);
    if (pullPadding != nullptr) *pullPadding = ullPadding;
    if (status != WDF_OK) return Fail(pFile, status, "%s", szFailure);
    Succeed(pFile);
    return WDF_OK;
}

}  // namespace wdflib

using namespace wdflib;

extern "C" {

int wdf_create_path(wdf_file *file, const char *path, const wdf_format *format) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (path == nullptr) return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no path");
    if (file->mode != wdf_file::Mode::kNothingOpen) {
        return Fail(file, WDF_ERR_BAD_STATE, "a file is open on this handle already");
    }
    if (CheckFormat(file, format) != WDF_OK) return file->lastError;
    const int status = OpenHostStream(&file->stream, path, true, file->szMessage, sizeof file->szMessage);
    if (status != WDF_OK) {
        file->lastError = status;
        return status;
    }
    return CreateOn(file, FullFormat(*format));
}

int wdf_create_io(wdf_file *file, const wdf_io *io, void *user, const wdf_format *format) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (io == nullptr || io->struct_size < sizeof(wdf_io) || io->write == nullptr) {
        return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no callbacks, no write callback, or a struct_size too small");
    }
    if (file->mode != wdf_file::Mode::kNothingOpen) {
        return Fail(file, WDF_ERR_BAD_STATE, "a file is open on this handle already");
    }
    if (CheckFormat(file, format) != WDF_OK) return file->lastError;
    const int status = OpenCallbackStream(&file->stream, *io, user, true, file->szMessage, sizeof file->szMessage);
    if (status != WDF_OK) {
        file->lastError = status;
        AbandonStream(&file->stream);
        return status;
    }
    return CreateOn(file, FullFormat(*format));
}

int64_t wdf_write_int16(wdf_file *file, const int16_t *samples, size_t frames) {
    return WriteFrames(file, samples, frames, true);
}

int64_t wdf_write_pcm(wdf_file *file, const void *pcm, size_t frames) { return WriteFrames(file, pcm, frames, false); }

}  // extern "C"
