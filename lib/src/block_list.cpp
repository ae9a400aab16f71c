// The block list: the core's block walk over every block of the file,
// window after window, so that a file longer than the MMIO positions
// reach is walked to its end; and the blocks in words.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "block_walk.h"
#include "classify.h"
#include "handle.h"

namespace wdflib {

constexpr bool SameKind(int publicKind, WdfBlockKind walkKind) { return publicKind == static_cast<int>(walkKind); }
static_assert(SameKind(WDF_BLOCK_PACK8, WDF_KIND_PACK8) && SameKind(WDF_BLOCK_PACK16, WDF_KIND_PACK16) &&
                  SameKind(WDF_BLOCK_PAC2, WDF_KIND_PAC2) && SameKind(WDF_BLOCK_EMPTY, WDF_KIND_EMPTY) &&
                  SameKind(WDF_BLOCK_REJECTED, WDF_KIND_REJECTED) && SameKind(WDF_BLOCK_TRUNCATED, WDF_KIND_TRUNCATED),
              "the public kinds are the block walk's");

namespace {

// A walk through windows of this many bytes behind the header.
constexpr uint64_t kWindowData = kMaxWindowBytes - kFileHeaderBytes;

const char *KindName(uint8_t kind) {
    switch (kind) {
        case WDF_KIND_PACK8: return "8-bit PACK";
        case WDF_KIND_PACK16: return "16-bit PACK";
        case WDF_KIND_PAC2: return "16-bit PAC2";
        default: return "block";
    }
}

bool Append(wdf_file *pFile, const WdfBlockRecord &rec, uint64_t ullOffset, WdfBlockKind kind,
            WdfBlockVerdict verdict, ULONG ulDelivered, bool fTooLong) {
    BlockEntry entry{};
    entry.ullFirstByte = pFile->ullTotalBytes;
    entry.ullPacked = BlockEntry::Pack(ullOffset, static_cast<uint8_t>(kind), static_cast<uint8_t>(verdict),
                                       static_cast<uint8_t>(rec.ulHeaderBytes), fTooLong);
    if (!pFile->blocks.Append(entry)) return false;
    pFile->ullTotalBytes += ulDelivered;
    if (kind == WDF_KIND_REJECTED || kind == WDF_KIND_TRUNCATED) pFile->fDamaged = true;
    return true;
}

// A whole block that a window cannot hold: judged from its header, as the
// walk would. One that would deliver audio cannot be read through the MMIO
// layer, so it counts as rejected.
bool AppendLongBlock(wdf_file *pFile, const WdfBlockRecord &rec, uint64_t ullOffset, uint64_t *pullNext) {
    const uint64_t ullEnd = ullOffset + WDF_BLOCK_HEADER_SIZE + rec.ulPayloadLength;
    if (ullEnd > pFile->stream.ullSize) {
        *pullNext = pFile->stream.ullSize;
        return Append(pFile, rec, ullOffset, WDF_KIND_TRUNCATED, WDF_BLOCK_DECODES, 0, false);
    }
    *pullNext = ullEnd;
    const WdfBlockJudgement judgement = WdfJudgeBlock(rec.header, &pFile->audio);
    if (judgement.ulDeliveredBytes > 0) return Append(pFile, rec, ullOffset, WDF_KIND_REJECTED, WDF_BLOCK_DECODES, 0, true);
    return Append(pFile, rec, ullOffset, judgement.kind, judgement.verdict, 0, true);
}

// Opens the walk's window onto the file from walker.ullNext on.
int OpenWalkWindow(wdf_file *pFile) {
    Walker &walker = pFile->walker;
    const uint64_t ullFileSize = pFile->stream.ullSize;
    if (walker.pWindow == nullptr) walker.pWindow = NewWindow();
    if (walker.pWindow == nullptr) return Fail(pFile, WDF_ERR_NO_MEMORY, "no memory to walk the blocks");
    Window &window = *walker.pWindow;
    InitWindow(&window);
    window.pStream = &pFile->stream;
    window.pbHeader = pFile->abHeader;
    window.ullBase = walker.ullNext;
    window.ullLength = std::min(ullFileSize - walker.ullNext, kWindowData);
    char szName[64];
    WindowName(&window, szName, sizeof szName);
    MMIOINFO info;
    std::memset(&info, 0, sizeof info);
    info.fccIOProc = kWindowStorage;
    walker.hmmio = mmioOpen(szName, &info, MMIO_READ | MMIO_NOIDENTIFY);
    if (walker.hmmio == nullptr) {
        return Fail(pFile, WDF_ERR_MMIO, "the storage system cannot open the file (MMIO error %u)",
                    static_cast<unsigned>(info.ulErrorRet));
    }
    if (WdfBeginBlockWalk(&walker.walk, walker.hmmio, &pFile->audio) != MMIO_SUCCESS) {
        CloseWalkWindow(pFile);
        return Fail(pFile, WDF_ERR_IO, "the blocks cannot be walked: %s", StreamFailureText(pFile->stream));
    }
    return WDF_OK;
}

// One more block of the walk, or the end of the walk's window (then it
// closes; the next step opens the next one).
int WalkStep(wdf_file *pFile) {
    Walker &walker = pFile->walker;
    if (walker.hmmio == nullptr) {
        const int status = OpenWalkWindow(pFile);
        if (status != WDF_OK) return status;
    }
    const Window &window = *walker.pWindow;
    const bool fReachesEnd = window.ullBase + window.ullLength == pFile->stream.ullSize;
    WdfBlockRecord rec;
    const LONG lNext = WdfNextBlock(&walker.walk, &rec);
    if (lNext < 0) {
        CloseWalkWindow(pFile);  // the next step starts again at the next block
        return Fail(pFile, WDF_ERR_IO, "the blocks cannot be walked: %s", StreamFailureText(pFile->stream));
    }
    if (lNext == 0) {
        walker.ullNext = window.ullBase + window.ullLength;
        CloseWalkWindow(pFile);
        if (fReachesEnd) walker.fDone = true;
        return WDF_OK;
    }
    const uint64_t ullOffset = window.ullBase + (rec.ullOffset - kFileHeaderBytes);
    bool fAppended = true;
    if (rec.kind == WDF_KIND_TRUNCATED && !fReachesEnd) {
        // Cut by the window's end, not the file's: the next window starts
        // with this block, unless the block alone is longer than a window.
        uint64_t ullNext = ullOffset;
        if (ullOffset == window.ullBase && rec.ulHeaderBytes == WDF_BLOCK_HEADER_SIZE) {
            fAppended = AppendLongBlock(pFile, rec, ullOffset, &ullNext);
        }
        if (fAppended) {
            walker.ullNext = ullNext;
            CloseWalkWindow(pFile);
        }
    } else {
        fAppended = Append(pFile, rec, ullOffset, rec.kind, rec.verdict, rec.ulDeliveredBytes, false);
        if (fAppended) walker.ullNext = ullOffset + rec.ullBytesInFile;
    }
    if (!fAppended) {
        // The walk goes on from this block when memory allows.
        CloseWalkWindow(pFile);
        return Fail(pFile, WDF_ERR_NO_MEMORY, "no memory for the list of blocks (%zu blocks so far)",
                    pFile->blocks.count);
    }
    if (walker.ullNext >= pFile->stream.ullSize) {
        CloseWalkWindow(pFile);
        walker.fDone = true;
    }
    return WDF_OK;
}

}  // namespace

void CloseWalkWindow(wdf_file *pFile) {
    Walker &walker = pFile->walker;
    if (walker.hmmio != nullptr) mmioClose(walker.hmmio, 0);
    walker.hmmio = nullptr;
}

void StopWalk(wdf_file *pFile) {
    CloseWalkWindow(pFile);
    FreeWindow(pFile->walker.pWindow);
    pFile->walker = Walker{};
}

int ListBlocks(wdf_file *pFile, size_t count) {
    while (pFile->blocks.count < count && !pFile->walker.fDone) {
        const int status = WalkStep(pFile);
        if (status != WDF_OK) return status;
    }
    if (pFile->walker.fDone) pFile->fLengthKnown = true;
    return WDF_OK;
}

int ListBlocksPast(wdf_file *pFile, uint64_t ullByte) {
    while (pFile->ullTotalBytes <= ullByte && !pFile->walker.fDone) {
        const int status = WalkStep(pFile);
        if (status != WDF_OK) return status;
    }
    if (pFile->walker.fDone) pFile->fLengthKnown = true;
    return WDF_OK;
}

int ListBlocksEndingPast(wdf_file *pFile, uint64_t ullOffset) {
    while (!pFile->walker.fDone &&
           (pFile->blocks.count == 0 || BlockEnd(pFile, pFile->blocks.count - 1) <= ullOffset)) {
        const int status = WalkStep(pFile);
        if (status != WDF_OK) return status;
    }
    if (pFile->walker.fDone) pFile->fLengthKnown = true;
    return WDF_OK;
}

uint64_t BlockEnd(const wdf_file *pFile, size_t i) {
    // Blocks follow each other; the last listed ends where the walk goes on.
    if (i + 1 < pFile->blocks.count) return pFile->blocks[i + 1].offset();
    return pFile->walker.ullNext;
}

uint64_t BlockDelivered(const wdf_file *pFile, size_t i) {
    const uint64_t ullNext = i + 1 < pFile->blocks.count ? pFile->blocks[i + 1].ullFirstByte : pFile->ullTotalBytes;
    return ullNext - pFile->blocks[i].ullFirstByte;
}

int ReasonOf(uint8_t verdict, bool fTooLong) {
    if (fTooLong && verdict == WDF_BLOCK_DECODES) return WDF_REASON_TOO_LONG;
    switch (verdict) {
        case WDF_BLOCK_BAD_MARKER: return WDF_REASON_BAD_MARKER;
        case WDF_BLOCK_BAD_CHANNELS: return WDF_REASON_BAD_CHANNELS;
        case WDF_BLOCK_SHORT_PAYLOAD: return WDF_REASON_SHORT_PAYLOAD;
        case WDF_BLOCK_TOO_LARGE: return WDF_REASON_TOO_LARGE;
        default: return WDF_REASON_NONE;
    }
}

void DescribeBlock(char *szOut, size_t cbOut, const char *pszWhich, const uint8_t *pbHeader, uint32_t ulHeaderBytes,
                   uint8_t kind, uint8_t verdict, bool fTooLong, uint64_t ullBytesInFile, uint64_t ullFrames,
                   unsigned channels, unsigned headerBits) {
    WdfBlockHeader header{};
    WdfUnpackBlockHeader(pbHeader, &header);
    const ULONG ulPayload = WdfBlockPayloadLength(pbHeader);
    const auto ullAudio = static_cast<unsigned long long>(WdfBlockDecodedSize(pbHeader, headerBits));
    switch (kind) {
        case WDF_KIND_EMPTY:
            std::snprintf(szOut, cbOut, "%s is empty (a write too short to code)", pszWhich);
            return;
        case WDF_KIND_TRUNCATED:
            if (ulHeaderBytes < WDF_BLOCK_HEADER_SIZE) {
                std::snprintf(szOut, cbOut, "the file ends inside the header of %s (%u of 16 bytes)", pszWhich,
                              static_cast<unsigned>(ulHeaderBytes));
            } else {
                std::snprintf(szOut, cbOut,
                              "the file ends inside %s: it needs %u payload bytes, the file holds %llu; %llu bytes of "
                              "audio are lost",
                              pszWhich, static_cast<unsigned>(ulPayload),
                              static_cast<unsigned long long>(ullBytesInFile - WDF_BLOCK_HEADER_SIZE), ullAudio);
            }
            return;
        case WDF_KIND_REJECTED: {
            char szReason[160];
            switch (ReasonOf(verdict, fTooLong)) {
                case WDF_REASON_BAD_MARKER: {
                    char szMarker[20];
                    FourccText(pbHeader, szMarker, sizeof szMarker);
                    std::snprintf(szReason, sizeof szReason, "its marker \"%s\" is not %s as %u-bit audio needs",
                                  szMarker, headerBits == 16 ? "\"PACK\" or \"PAC2\"" : "\"PACK\"", headerBits);
                    break;
                }
                case WDF_REASON_BAD_CHANNELS:
                    std::snprintf(szReason, sizeof szReason, "the file's channel count (%u) cannot be decoded", channels);
                    break;
                case WDF_REASON_SHORT_PAYLOAD:
                    std::snprintf(szReason, sizeof szReason,
                                  "its payload (%u bytes) does not hold what its %u code bytes need",
                                  static_cast<unsigned>(ulPayload), static_cast<unsigned>(header.codeCount));
                    break;
                case WDF_REASON_TOO_LARGE:
                    std::snprintf(szReason, sizeof szReason, "its audio would not fit 32 bits");
                    break;
                case WDF_REASON_TOO_LONG:
                    std::snprintf(szReason, sizeof szReason, "it spans %llu bytes, more than the MMIO interface carries",
                                  static_cast<unsigned long long>(ullBytesInFile));
                    break;
                default: std::snprintf(szReason, sizeof szReason, "the decoder refuses it"); break;
            }
            std::snprintf(szOut, cbOut, "%s is rejected: %s; %llu bytes of audio are skipped", pszWhich, szReason,
                          ullAudio);
            return;
        }
        default:
            if (ullFrames == 0) {
                std::snprintf(szOut, cbOut, "%s decodes to no audio", pszWhich);
            } else {
                std::snprintf(szOut, cbOut, "%s: %s, %llu frames", pszWhich, KindName(kind),
                              static_cast<unsigned long long>(ullFrames));
            }
            return;
    }
}

}  // namespace wdflib

using namespace wdflib;

extern "C" int wdf_get_block(wdf_file *file, uint64_t index, wdf_block *block) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (block == nullptr || block->struct_size < offsetof(wdf_block, frames) + sizeof block->frames) {
        return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no block record, or one too small (struct_size)");
    }
    if (file->mode != wdf_file::Mode::kReading) return Fail(file, WDF_ERR_BAD_STATE, "no file is open for reading");
    if (!file->stream.fSeekable) {
        return Fail(file, WDF_ERR_NOT_SEEKABLE, "the blocks of a stream read forward only are not known ahead");
    }
    const int listed = ListBlocks(file, index < SIZE_MAX ? static_cast<size_t>(index) + 1 : SIZE_MAX);
    if (listed != WDF_OK) return listed;
    if (index >= file->blocks.count) {
        return Fail(file, WDF_ERR_INVALID_ARGUMENT, "there is no block %llu: the file holds %zu",
                    static_cast<unsigned long long>(index), file->blocks.count);
    }
    const auto i = static_cast<size_t>(index);
    const BlockEntry &entry = file->blocks[i];
    const uint8_t headerBytes = entry.headerBytes();
    // The header is read again for the words: the list keeps what reading needs.
    uint8_t abHeader[WDF_BLOCK_HEADER_SIZE] = {};
    size_t cbGot = 0;
    if (ReadStream(&file->stream, entry.offset(), abHeader, headerBytes, &cbGot) != StreamResult::kOk ||
        cbGot != headerBytes) {
        return Fail(file, WDF_ERR_IO, "the header of block %zu cannot be read again: %s", i,
                    StreamFailureText(file->stream));
    }
    const uint32_t ulPayloadLength = headerBytes == WDF_BLOCK_HEADER_SIZE ? WdfBlockPayloadLength(abHeader) : 0;
    wdf_block full;
    std::memset(&full, 0, sizeof full);
    full.struct_size = block->struct_size;
    full.kind = entry.kind();
    full.reason = full.kind == WDF_BLOCK_REJECTED ? ReasonOf(entry.verdict(), entry.fTooLong()) : WDF_REASON_NONE;
    full.offset = entry.offset();
    const uint64_t ullSpan = BlockEnd(file, i) - entry.offset();
    full.bytes = full.kind == WDF_BLOCK_TRUNCATED ? ullSpan : WDF_BLOCK_HEADER_SIZE + uint64_t{ulPayloadLength};
    full.first_frame = entry.ullFirstByte / file->ulFrameBytes;
    full.pcm_bytes = BlockDelivered(file, i);
    full.frames = full.pcm_bytes / file->ulFrameBytes;
    if (headerBytes == WDF_BLOCK_HEADER_SIZE && (full.kind == WDF_BLOCK_REJECTED || full.kind == WDF_BLOCK_TRUNCATED)) {
        MMAUDIOHEADER format;
        std::memset(&format, 0, sizeof format);
        format.mmXWAVHeader.WAVEHeader.usChannels = file->usChannels;
        format.mmXWAVHeader.WAVEHeader.usBitsPerSample = file->usHeaderBits;
        full.gap_bytes = WdfBlockGapBytes(abHeader, full.bytes - WDF_BLOCK_HEADER_SIZE, &format);
        full.gap_frames = full.gap_bytes / file->ulFrameBytes;
    }
    std::memcpy(full.header, abHeader, sizeof full.header);
    full.header_bytes = headerBytes;
    full.payload_bytes = ulPayloadLength;
    char szWhich[64];
    std::snprintf(szWhich, sizeof szWhich, "block %zu at offset %llu", i, static_cast<unsigned long long>(entry.offset()));
    DescribeBlock(full.message, sizeof full.message, szWhich, abHeader, headerBytes,
                  static_cast<uint8_t>(full.kind), entry.verdict(), entry.fTooLong(), full.bytes, full.frames,
                  file->usChannels, file->usHeaderBits);
    const size_t cb = block->struct_size < sizeof full ? block->struct_size : sizeof full;
    std::memcpy(block, &full, cb);
    Succeed(file);
    return WDF_OK;
}
