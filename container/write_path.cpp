// The write path: every write becomes one "PACK" block, appended behind
// the last byte of the file.
//
// Blocks are only ever appended, in every mode that writes, whatever reads
// and seeks did before: the child goes to the end of the file for the
// write and, in a file that is also read, back to the read point for the
// next read (child_place.h). The 44 bytes at the start of the file belong
// to the header: while the file is shorter than that (no header written
// yet), writes are refused. A file that ends in an incomplete block (a
// child that accepted only part of a block, or a file opened for reading
// and writing whose blocks end in a partial header or a cut-short block)
// takes no more blocks: they would decode as noise inside the incomplete
// one, or never be reached.
#include "child_place.h"
#include "memory_block.h"
#include "wdf_paths.h"

namespace {

// Largest block one child write can take.
constexpr ULONG kMaxBlockWrite = WDF_MAX_LONG;

bool IsReadable(const MMIOINFO *pmmioinfo) { return (pmmioinfo->ulFlags & (MMIO_READ | MMIO_READWRITE)) != 0; }

// Before the first append to a file that held blocks at open: do they end
// where the file ends? A walk over the block headers finds out. False when
// the walk cannot be made now (a later write tries again), and for a broken
// tail, which marks the file as taking no writes.
bool CheckTail(WdfInstance *pInstance) {
    if (pInstance->ulTailState == WDF_TAIL_CLEAN) return true;
    WdfLeaveReadPoint(pInstance);
    ULONG ulBlocksEnd = 0;
    if (WdfFindBlocksEnd(pInstance, &ulBlocksEnd) != MMIO_SUCCESS) return false;
    LONG lEnd = -1;
    if (WdfPlaceChildAtEnd(pInstance, &lEnd) == WdfEndPlacement::kChildFailed) return false;
    if (static_cast<ULONG>(lEnd) != ulBlocksEnd) {
        pInstance->fWriteBroken = 1;
        return false;
    }
    pInstance->ulTailState = WDF_TAIL_CLEAN;
    return true;
}

}  // namespace

LONG WdfWriteFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr || pInstance->hmmioChild == nullptr) return 0;
    // A count is a LONG, as the storage systems take it: a negative one
    // names no buffer and writes nothing.
    if (lParam2 < 0 || lParam2 > static_cast<intptr_t>(WDF_MAX_LONG)) return MMIO_ERROR;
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
    // Only a file that can be read can tell where its blocks end; one
    // opened for writing alone is appended to as it stands.
    if (IsReadable(pmmioinfo) && pInstance->ulDataBytesAtOpen > 0 && !CheckTail(pInstance)) {
        WdfFreeBlock(output.pData);
        return MMIO_ERROR;
    }
    LONG lEnd = -1;
    const WdfEndPlacement placement = WdfPlaceChildAtEnd(pInstance, pInstance->blockIndex.fIndexBuilt ? &lEnd : nullptr);
    if (placement != WdfEndPlacement::kAtEnd) {
        WdfFreeBlock(output.pData);
        return placement == WdfEndPlacement::kInHeaderPlace ? 0 : MMIO_ERROR;
    }

    const auto lLength = static_cast<LONG>(output.ulLength);
    const LONG lWritten = mmioWrite(pInstance->hmmioChild, reinterpret_cast<const char *>(output.pData), lLength);
    if (lWritten < 0) {
        // Where the child stands now is not known; the next write looks.
        WdfFreeBlock(output.pData);
        pInstance->ulChildPlace = WDF_CHILD_AWAY;
        return lWritten;
    }
    if (lWritten > 0) {
        pInstance->ulBytesWritten += static_cast<ULONG>(lWritten);
        pInstance->fHeaderChanged = 1;
        if (lWritten < lLength) pInstance->fWriteBroken = 1;
    }
    // An index built before keeps covering the whole file.
    if (pInstance->blockIndex.fIndexBuilt && lWritten == lLength) {
        WdfExtendBlockIndex(pInstance, static_cast<ULONG>(lEnd), output.pData, output.ulLength);
    } else if (pInstance->blockIndex.fIndexBuilt && lWritten > 0) {
        WdfDropBlockIndex(pInstance);
    }
    WdfFreeBlock(output.pData);
    return lWritten;
}
