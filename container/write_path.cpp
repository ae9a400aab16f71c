// The write path: every write becomes one "PACK" block, appended behind
// the last byte of the file.
//
// Blocks are only ever appended. Reads, seeks and the index walk move the
// child inside the block sequence and clear fChildAtEnd; the next write
// first puts the child at the end of the file again. The 44 bytes at the
// start of the file belong to the header: while the file is shorter than
// that (no header written yet), writes are refused. A child that accepted
// only part of a block leaves the file ending in an incomplete block;
// nothing may be appended behind it, so later writes are refused.
#include "memory_block.h"
#include "wdf_paths.h"

namespace {

// fChildAtEnd as the write path leaves it: the child stands at the end of
// the file and the end lies past the header's place. (The header writer
// sets 1: at the end, not yet checked here.)
constexpr ULONG kChildAtCheckedEnd = 2;

// Largest block one child write can take.
constexpr ULONG kMaxBlockWrite = 0x7FFFFFFFUL;

enum class Placement {
    kAtEnd,         // the child stands at the end, past the header's place
    kInHeaderPlace, // the file ends before a header's length: no header yet
    kChildFailed,   // the child could not be moved
};

// Puts the child at the end of the file unless the write path left it
// there.
Placement PlaceChildAtEnd(WdfInstance *pInstance) {
    if (pInstance->fChildAtEnd == kChildAtCheckedEnd) return Placement::kAtEnd;
    pInstance->fChildAtEnd = 0;
    const LONG lEnd = mmioSeek(pInstance->hmmioChild, 0, MMIO_SEEK_END);
    if (lEnd < 0) return Placement::kChildFailed;
    if (lEnd < static_cast<LONG>(WDF_FILE_HEADER_SIZE)) return Placement::kInHeaderPlace;
    pInstance->fChildAtEnd = kChildAtCheckedEnd;
    return Placement::kAtEnd;
}

}  // namespace

LONG WdfWriteFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr || pInstance->hmmioChild == nullptr) return 0;
    if (pInstance->fWriteBroken) return MMIO_ERROR;

    CodecBuffer input{reinterpret_cast<BYTE *>(lParam1), static_cast<ULONG>(lParam2), &pInstance->mmAudioHeader};
    CodecBuffer output{nullptr, 0, &pInstance->mmCodecHeader};
    if (WdfEncodeBlockAtLevel(&output, &input, pInstance->ulEncoderLevel) != WDF_CODEC_OK) return 0;
    if (output.ulLength > kMaxBlockWrite) {
        WdfFreeBlock(output.pData);
        return 0;
    }

    // A file that was not opened for writing takes no blocks (its child
    // would refuse them), and the child stays where reads and seeks left it.
    if ((pmmioinfo->ulFlags & (MMIO_WRITE | MMIO_READWRITE)) == 0) {
        WdfFreeBlock(output.pData);
        return MMIO_ERROR;
    }
    const Placement placement = PlaceChildAtEnd(pInstance);
    if (placement != Placement::kAtEnd) {
        WdfFreeBlock(output.pData);
        return placement == Placement::kInHeaderPlace ? 0 : MMIO_ERROR;
    }

    const auto lLength = static_cast<LONG>(output.ulLength);
    const LONG lWritten = mmioWrite(pInstance->hmmioChild, reinterpret_cast<const char *>(output.pData), lLength);
    WdfFreeBlock(output.pData);
    if (lWritten < 0) {
        // Where the child stands now is not known; the next write looks.
        pInstance->fChildAtEnd = 0;
        return lWritten;
    }
    if (lWritten > 0) {
        pInstance->ulBytesWritten += static_cast<ULONG>(lWritten);
        pInstance->fHeaderChanged = 1;
        if (lWritten < lLength) pInstance->fWriteBroken = 1;
    }
    return lWritten;
}
