// The block index and seeking: the first seek walks every block header once
// and records where each block starts in the file and in the decoded PCM;
// every seek then puts the child at the header of the block that holds the
// target.
//
// The walk ends at the end of the file, and also at a block whose payload
// runs past it: the read path drops such a truncated block, so the index
// does not count it either, and the closing entry stands at its header.
// That also keeps every position of the walk within what the child's
// signed 32-bit positions can reach. A seek returns a signed 32-bit
// position, so a block that starts beyond 2^31 - 1 decoded bytes is not
// entered; the walk goes on over such blocks only to learn the total,
// which is kept at 2^32 - 1 when it is larger.
#include <algorithm>
#include <cstring>

#include "child_io.h"
#include "memory_block.h"
#include "wdf_paths.h"

namespace {

constexpr ULONG kMaxSeekPosition = 0x7FFFFFFFUL;
// The most entries a table can have: its bytes must fit one memory block.
constexpr ULONG kMaxIndexEntries = (0xFFFFFFFFUL - WDF_SLACK_BYTES) / sizeof(ULONG);

void DropReadState(WdfInstance *pInstance) {
    WdfFreeBlock(pInstance->packedBlock.pData);
    WdfFreeBlock(pInstance->decodedBlock.pData);
    pInstance->packedBlock.pData = nullptr;
    pInstance->decodedBlock.pData = nullptr;
    pInstance->packedBlock.ulLength = 0;
    pInstance->decodedBlock.ulLength = 0;
    pInstance->ulReadOffset = 0;
}

void DropIndex(WdfInstance *pInstance) {
    WdfFreeBlock(pInstance->pulBlockOffsets);
    WdfFreeBlock(pInstance->pulBlockPositions);
    pInstance->pulBlockOffsets = nullptr;
    pInstance->pulBlockPositions = nullptr;
    pInstance->ulIndexCapacity = 0;
    pInstance->ulBlockCount = 0;
    pInstance->fIndexBuilt = 0;
}

// Makes each table hold at least ulEntries entries: the first tables have
// WDF_INDEX_INITIAL_ENTRIES, later ones at least double, and the entries
// filled so far move over. False when the memory cannot be had (the old
// tables are then still in place).
bool ReserveIndex(WdfInstance *pInstance, uint64_t ullEntries) {
    if (ullEntries <= pInstance->ulIndexCapacity) return true;
    if (ullEntries > kMaxIndexEntries) return false;
    uint64_t ullCapacity = pInstance->ulIndexCapacity == 0 ? WDF_INDEX_INITIAL_ENTRIES
                                                           : 2 * static_cast<uint64_t>(pInstance->ulIndexCapacity);
    ullCapacity = std::min<uint64_t>(std::max(ullCapacity, ullEntries), kMaxIndexEntries);
    const auto ulCapacity = static_cast<ULONG>(ullCapacity);
    const ULONG ulBytes = ulCapacity * static_cast<ULONG>(sizeof(ULONG));
    auto *pulOffsets = static_cast<ULONG *>(WdfAllocBlock(ulBytes));
    auto *pulPositions = static_cast<ULONG *>(WdfAllocBlock(ulBytes));
    if (pulOffsets == nullptr || pulPositions == nullptr) {
        WdfFreeBlock(pulOffsets);
        WdfFreeBlock(pulPositions);
        return false;
    }
    if (pInstance->ulBlockCount > 0) {
        std::memcpy(pulOffsets, pInstance->pulBlockOffsets, pInstance->ulBlockCount * sizeof(ULONG));
        std::memcpy(pulPositions, pInstance->pulBlockPositions, pInstance->ulBlockCount * sizeof(ULONG));
    }
    WdfFreeBlock(pInstance->pulBlockOffsets);
    WdfFreeBlock(pInstance->pulBlockPositions);
    pInstance->pulBlockOffsets = pulOffsets;
    pInstance->pulBlockPositions = pulPositions;
    pInstance->ulIndexCapacity = ulCapacity;
    return true;
}

// A walk that cannot be completed leaves no index and puts the child back
// where it stood before (when that was known).
LONG FailBuild(WdfInstance *pInstance, LONG lChildBefore) {
    DropIndex(pInstance);
    if (lChildBefore >= 0) mmioSeek(pInstance->hmmioChild, lChildBefore, MMIO_SEEK_SET);
    return MMIO_ERROR;
}

// The block that holds target T below the total: the last one whose
// decoded start is at most T (among equal starts, the last).
ULONG FindBlock(const WdfInstance *pInstance, ULONG ulTarget) {
    const ULONG *pulFirst = pInstance->pulBlockPositions;
    const ULONG *pulAfter = std::upper_bound(pulFirst, pulFirst + pInstance->ulBlockCount, ulTarget);
    return static_cast<ULONG>(pulAfter - pulFirst) - 1;  // entry 0 starts at 0, so at least one is <= T
}

}  // namespace

LONG WdfBuildBlockIndex(WdfInstance *pInstance) {
    HMMIO hmmioChild = pInstance->hmmioChild;
    pInstance->fChildAtEnd = 0;
    pInstance->ulBlockCount = 0;
    if (!ReserveIndex(pInstance, WDF_INDEX_INITIAL_ENTRIES)) return FailBuild(pInstance, -1);
    const LONG lChildBefore = mmioSeek(hmmioChild, 0, MMIO_SEEK_CUR);
    const LONG lFileEnd = mmioSeek(hmmioChild, 0, MMIO_SEEK_END);
    if (lFileEnd < 0 || mmioSeek(hmmioChild, static_cast<LONG>(WDF_FILE_HEADER_SIZE), MMIO_SEEK_SET) !=
                            static_cast<LONG>(WDF_FILE_HEADER_SIZE)) {
        return FailBuild(pInstance, lChildBefore);
    }

    const ULONG ulBits = pInstance->mmAudioHeader.mmXWAVHeader.WAVEHeader.usBitsPerSample;
    uint64_t ullOffset = WDF_FILE_HEADER_SIZE;
    uint64_t ullStart = 0;
    for (;;) {
        bool fFailed = false;
        const ULONG ulGot = WdfReadChild(hmmioChild, pInstance->blockHeader, WDF_BLOCK_HEADER_SIZE, &fFailed);
        // A failing child would leave an index that ends too early.
        if (fFailed) return FailBuild(pInstance, lChildBefore);
        if (ulGot != WDF_BLOCK_HEADER_SIZE) break;  // the end of the blocks

        const ULONG ulPayload = WdfBlockPayloadLength(pInstance->blockHeader);
        const uint64_t ullNext = ullOffset + WDF_BLOCK_HEADER_SIZE + ulPayload;
        if (ullNext > static_cast<uint64_t>(lFileEnd)) {
            // A truncated block: the walk ends at its header, and so does the
            // child, so that no payload byte is taken for a block header.
            mmioSeek(hmmioChild, static_cast<LONG>(ullOffset), MMIO_SEEK_SET);
            break;
        }

        if (ullStart <= kMaxSeekPosition) {
            // Room for this block and the closing entry.
            if (!ReserveIndex(pInstance, static_cast<uint64_t>(pInstance->ulBlockCount) + 2)) {
                return FailBuild(pInstance, lChildBefore);
            }
            pInstance->pulBlockOffsets[pInstance->ulBlockCount] = static_cast<ULONG>(ullOffset);
            pInstance->pulBlockPositions[pInstance->ulBlockCount] = static_cast<ULONG>(ullStart);
            ++pInstance->ulBlockCount;
        }
        // Over the payload without reading it; the child must say it went
        // exactly there.
        if (ulPayload > 0 && mmioSeek(hmmioChild, static_cast<LONG>(ulPayload), MMIO_SEEK_CUR) !=
                                 static_cast<LONG>(ullNext)) {
            return FailBuild(pInstance, lChildBefore);
        }
        ullOffset = ullNext;
        ullStart += WdfBlockDecodedSize(pInstance->blockHeader, ulBits);
    }

    // The closing entry: the end of the walk and the total decoded length.
    pInstance->pulBlockOffsets[pInstance->ulBlockCount] = static_cast<ULONG>(ullOffset);
    pInstance->pulBlockPositions[pInstance->ulBlockCount] =
        static_cast<ULONG>(std::min<uint64_t>(ullStart, 0xFFFFFFFFUL));
    pInstance->fIndexBuilt = 1;
    return MMIO_SUCCESS;
}

LONG WdfSeekFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr || pInstance->hmmioChild == nullptr) return MMIO_ERROR;

    DropReadState(pInstance);
    pInstance->fChildAtEnd = 0;
    if (pInstance->fIndexBuilt == 0 && WdfBuildBlockIndex(pInstance) != MMIO_SUCCESS) return MMIO_ERROR;

    const ULONG ulTotal = pInstance->pulBlockPositions[pInstance->ulBlockCount];
    const auto ulOffset = static_cast<ULONG>(static_cast<LONG>(lParam1));
    ULONG ulTarget = 0;
    switch (static_cast<ULONG>(lParam2)) {
        case MMIO_SEEK_SET: ulTarget = ulOffset; break;
        case MMIO_SEEK_CUR: ulTarget = pInstance->ulDecodedPos + ulOffset; break;
        case MMIO_SEEK_END: ulTarget = ulTotal - ulOffset; break;
        default: return MMIO_ERROR;
    }
    if (static_cast<LONG>(ulTarget) < 0) return MMIO_ERROR;

    // At or beyond the total: the closing entry, after the last block.
    const ULONG ulBlock = ulTarget >= ulTotal ? pInstance->ulBlockCount : FindBlock(pInstance, ulTarget);
    const auto lFileOffset = static_cast<LONG>(pInstance->pulBlockOffsets[ulBlock]);
    if (mmioSeek(pInstance->hmmioChild, lFileOffset, MMIO_SEEK_SET) != lFileOffset) return MMIO_ERROR;
    pInstance->ulDecodedPos = pInstance->pulBlockPositions[ulBlock];
    return static_cast<LONG>(pInstance->ulDecodedPos);
}
