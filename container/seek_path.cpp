// The block index and seeking: the first seek walks every block header once
// and records where each block starts in the file and in the decoded PCM;
// every seek then puts the child at the header of the block that holds the
// target.
//
// The walk ends at the end of the file, and also at a block whose payload
// runs past it: the read path drops such a truncated block, so the index
// does not count it either, and the closing entry stands at its header.
// That also keeps every position of the walk within what the child's
// signed 32-bit positions can reach. A file too long for the child to
// name its end (past 2^31 - 1 bytes) is walked as far as those positions
// reach: each block's last payload byte is read to learn that the block
// is whole, and the walk ends at the first block that runs past the
// reach. A seek returns a signed 32-bit position, so a block that starts
// beyond 2^31 - 1 decoded bytes is not entered; the walk goes on over such
// blocks only to learn the total, which is kept at 2^32 - 1 when it is
// larger.
//
// The tables grow only as the walk finds blocks, 8 bytes per block: what a
// file can make the index cost is bounded by what it holds.
#include <algorithm>
#include <cstring>

#include "block_walk.h"
#include "child_io.h"
#include "child_place.h"
#include "memory_block.h"
#include "wdf_paths.h"

namespace {

constexpr ULONG kMaxSeekPosition = WDF_MAX_LONG;
// The most entries a table can have: its bytes must fit one memory block.
constexpr ULONG kMaxIndexEntries = (0xFFFFFFFFUL - WDF_SLACK_BYTES) / sizeof(ULONG);

// Makes each table hold at least ullEntries entries: the first tables
// have WDF_INDEX_INITIAL_ENTRIES, later ones at least double, and the
// entries filled so far move over. False when the memory cannot be had
// (the old tables are then still in place).
bool ReserveIndex(WdfBlockIndex &index, uint64_t ullEntries) {
    if (ullEntries <= index.ulIndexCapacity) return true;
    if (ullEntries > kMaxIndexEntries) return false;
    uint64_t ullCapacity =
        index.ulIndexCapacity == 0 ? WDF_INDEX_INITIAL_ENTRIES : 2 * static_cast<uint64_t>(index.ulIndexCapacity);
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
    if (index.ulBlockCount > 0) {
        std::memcpy(pulOffsets, index.pulBlockOffsets, index.ulBlockCount * sizeof(ULONG));
        std::memcpy(pulPositions, index.pulBlockPositions, index.ulBlockCount * sizeof(ULONG));
    }
    WdfFreeBlock(index.pulBlockOffsets);
    WdfFreeBlock(index.pulBlockPositions);
    index.pulBlockOffsets = pulOffsets;
    index.pulBlockPositions = pulPositions;
    index.ulIndexCapacity = ulCapacity;
    return true;
}

// Enters a block that starts at file offset ullOffset and decoded position
// ullStart, unless its start is beyond what a seek can answer. False when
// the tables cannot grow.
bool EnterBlock(WdfBlockIndex &index, uint64_t ullOffset, uint64_t ullStart) {
    if (ullStart > kMaxSeekPosition) return true;
    // Room for this block and the closing entry.
    if (!ReserveIndex(index, static_cast<uint64_t>(index.ulBlockCount) + 2)) return false;
    index.pulBlockOffsets[index.ulBlockCount] = static_cast<ULONG>(ullOffset);
    index.pulBlockPositions[index.ulBlockCount] = static_cast<ULONG>(ullStart);
    ++index.ulBlockCount;
    return true;
}

// The closing entry; a total beyond 32 bits is kept at 2^32 - 1.
void SetClosingEntry(WdfBlockIndex &index, uint64_t ullOffset, uint64_t ullTotal) {
    index.pulBlockOffsets[index.ulBlockCount] = static_cast<ULONG>(ullOffset);
    index.pulBlockPositions[index.ulBlockCount] = static_cast<ULONG>(std::min<uint64_t>(ullTotal, 0xFFFFFFFFUL));
}

ULONG TotalOf(const WdfBlockIndex &index) { return index.pulBlockPositions[index.ulBlockCount]; }

// The block that holds target T below the total: the last one whose
// decoded start is at most T (among equal starts, the last).
ULONG FindBlock(const WdfBlockIndex &index, ULONG ulTarget) {
    const ULONG *pulFirst = index.pulBlockPositions;
    const ULONG *pulAfter = std::upper_bound(pulFirst, pulFirst + index.ulBlockCount, ulTarget);
    return static_cast<ULONG>(pulAfter - pulFirst) - 1;  // entry 0 starts at 0, so at least one is <= T
}

// Walks every block (block_walk.h) up to the end of the whole blocks,
// entering each block into the index tables when fRecord is set.
// *pullEnd receives the offset where the walk ended: the end of the last
// whole block. *pullTotal receives the total decoded length. False when
// the child fails or the tables cannot grow; the child is then put back
// where it stood before.
bool WalkBlocks(WdfInstance *pInstance, bool fRecord, uint64_t *pullEnd, uint64_t *pullTotal) {
    HMMIO hmmioChild = pInstance->hmmioChild;
    const LONG lChildBefore = mmioSeek(hmmioChild, 0, MMIO_SEEK_CUR);
    const auto fail = [&] {
        if (lChildBefore >= 0) mmioSeek(hmmioChild, lChildBefore, MMIO_SEEK_SET);
        return false;
    };
    WdfBlockWalk walk;
    if (WdfBeginBlockWalk(&walk, hmmioChild, &pInstance->mmAudioHeader) != MMIO_SUCCESS) return fail();
    uint64_t ullEnd = WDF_FILE_HEADER_SIZE;
    uint64_t ullTotal = 0;
    WdfBlockRecord block;
    for (;;) {
        const LONG lNext = WdfNextBlock(&walk, &block);
        // A failing child would leave a walk that ends too early.
        if (lNext < 0) return fail();
        // A truncated block is not counted: the read path delivers nothing
        // of it, and the walk ends at its header.
        if (lNext == 0 || block.kind == WDF_KIND_TRUNCATED) break;
        if (fRecord && !EnterBlock(pInstance->blockIndex, block.ullOffset, ullTotal)) return fail();
        ullEnd = block.ullOffset + block.ullBytesInFile;
        ullTotal += block.ullIndexedBytes;
    }
    *pullEnd = ullEnd;
    *pullTotal = ullTotal;
    return true;
}

}  // namespace

LONG WdfBuildBlockIndex(WdfInstance *pInstance) {
    // The walk moves the child: a write path that called it has already
    // remembered the read point.
    if (pInstance->ulChildPlace == WDF_CHILD_AT_END) pInstance->ulChildPlace = WDF_CHILD_AWAY;
    WdfBlockIndex &index = pInstance->blockIndex;
    index.ulBlockCount = 0;
    index.fIndexBuilt = 0;
    uint64_t ullEnd = 0;
    uint64_t ullTotal = 0;
    if (!ReserveIndex(index, WDF_INDEX_INITIAL_ENTRIES) || !WalkBlocks(pInstance, true, &ullEnd, &ullTotal)) {
        WdfDropBlockIndex(pInstance);
        return MMIO_ERROR;
    }
    SetClosingEntry(index, ullEnd, ullTotal);
    index.fIndexBuilt = 1;
    return MMIO_SUCCESS;
}

LONG WdfFindBlocksEnd(WdfInstance *pInstance, ULONG *pulEnd) {
    if (pInstance->ulChildPlace == WDF_CHILD_AT_END) pInstance->ulChildPlace = WDF_CHILD_AWAY;
    uint64_t ullEnd = 0;
    uint64_t ullTotal = 0;
    if (!WalkBlocks(pInstance, false, &ullEnd, &ullTotal)) return MMIO_ERROR;
    *pulEnd = static_cast<ULONG>(ullEnd);
    return MMIO_SUCCESS;
}

void WdfDropBlockIndex(WdfInstance *pInstance) {
    WdfBlockIndex &index = pInstance->blockIndex;
    WdfFreeBlock(index.pulBlockOffsets);
    WdfFreeBlock(index.pulBlockPositions);
    index = WdfBlockIndex{};
}

ULONG WdfIndexEnd(const WdfInstance *pInstance) {
    return pInstance->blockIndex.pulBlockOffsets[pInstance->blockIndex.ulBlockCount];
}

void WdfExtendBlockIndex(WdfInstance *pInstance, ULONG ulOffset, const BYTE *pbBlock, ULONG ulBlockLength) {
    WdfBlockIndex &index = pInstance->blockIndex;
    // Only a block that lands where the walk ended continues the index.
    const ULONG ulTotal = TotalOf(index);
    if (ulOffset != WdfIndexEnd(pInstance) || !EnterBlock(index, ulOffset, ulTotal)) {
        WdfDropBlockIndex(pInstance);
        return;
    }
    const ULONG ulBits = pInstance->mmAudioHeader.mmXWAVHeader.WAVEHeader.usBitsPerSample;
    SetClosingEntry(index, static_cast<uint64_t>(ulOffset) + ulBlockLength, ulTotal + WdfBlockDecodedSize(pbBlock, ulBits));
}

LONG WdfSeekFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr || pInstance->hmmioChild == nullptr) return MMIO_ERROR;

    WdfDropReadState(pInstance);
    WdfTakeChildAsReadPoint(pInstance);
    const WdfBlockIndex &index = pInstance->blockIndex;
    if (index.fIndexBuilt == 0 && WdfBuildBlockIndex(pInstance) != MMIO_SUCCESS) return MMIO_ERROR;

    const ULONG ulTotal = TotalOf(index);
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
    const ULONG ulBlock = ulTarget >= ulTotal ? index.ulBlockCount : FindBlock(index, ulTarget);
    const auto lFileOffset = static_cast<LONG>(index.pulBlockOffsets[ulBlock]);
    if (mmioSeek(pInstance->hmmioChild, lFileOffset, MMIO_SEEK_SET) != lFileOffset) return MMIO_ERROR;
    pInstance->ulDecodedPos = index.pulBlockPositions[ulBlock];
    return static_cast<LONG>(pInstance->ulDecodedPos);
}
