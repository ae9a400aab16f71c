// The read path: pulls one compressed block at a time from the child,
// decodes it, and hands out its PCM in multiples of 4 bytes, keeping what
// the caller did not take for the next read.
#include <cstdint>
#include <cstring>

#include "block_walk.h"
#include "child_io.h"
#include "child_place.h"
#include "memory_block.h"
#include "wdf_paths.h"

namespace {

// Room behind the payload of a compressed block.
constexpr ULONG kPackedSlack = WDF_PACKED_SLACK_BYTES;

// Payloads up to this length are read in one piece. Longer ones are read
// in pieces that at most double what has arrived, so that a header which
// announces more than the file holds costs no allocation of that size.
constexpr ULONG kFirstPayloadPiece = 64 * 1024;

// How a fetch ended. Every result but kBlock ends the read that asked.
enum class FetchResult {
    kBlock,       // a block is held (its PCM may be empty)
    kEnd,         // end of the blocks, a zero-length header or a truncated payload
    kRejected,    // the decoder refused the block; the child stands after it
    kNoMemory,    // memory was short; the child stands at the block's header again
    kChildFailed, // the child failed; it stands at the block's header again
    kChildLost,   // the child failed and could not be put back
};

// A memory block for a compressed block of ulPayload bytes (header, payload
// and slack), or null, also when the size does not fit 32 bits.
BYTE *AllocPacked(uint64_t ullPayload) {
    const uint64_t ullSize = ullPayload + WDF_BLOCK_HEADER_SIZE + kPackedSlack;
    if (ullSize > 0xFFFFFFFFu) return nullptr;
    return static_cast<BYTE *>(WdfAllocBlock(static_cast<ULONG>(ullSize)));
}

// Reads the payload of the header in blockHeader into a new packed block.
// On kBlock packedBlock holds header and payload; otherwise no packed block
// is held and *pullConsumed says how many payload bytes the child gave.
FetchResult ReadPayload(WdfInstance *pInstance, ULONG ulPayload, uint64_t *pullConsumed) {
    *pullConsumed = 0;
    ULONG ulCapacity = ulPayload < kFirstPayloadPiece ? ulPayload : kFirstPayloadPiece;
    BYTE *pbBlock = AllocPacked(ulCapacity);
    if (pbBlock == nullptr) return FetchResult::kNoMemory;
    std::memcpy(pbBlock, pInstance->blockHeader, WDF_BLOCK_HEADER_SIZE);
    ULONG ulHave = 0;
    for (;;) {
        bool fFailed = false;
        ulHave += WdfReadChild(pInstance->hmmioChild, pbBlock + WDF_BLOCK_HEADER_SIZE + ulHave,
                               ulCapacity - ulHave, &fFailed);
        *pullConsumed = ulHave;
        if (ulHave < ulCapacity) {
            WdfFreeBlock(pbBlock);
            // The file ends inside the payload: a truncated block. A failing
            // child is something else: nothing may be taken for a header.
            return fFailed ? FetchResult::kChildFailed : FetchResult::kEnd;
        }
        if (ulHave == ulPayload) break;
        // Everything asked for so far has arrived: make room for more.
        const uint64_t ullNext = 2 * static_cast<uint64_t>(ulCapacity);
        const ULONG ulNext = ullNext < ulPayload ? static_cast<ULONG>(ullNext) : ulPayload;
        BYTE *pbLarger = AllocPacked(ulNext);
        if (pbLarger == nullptr) {
            WdfFreeBlock(pbBlock);
            return FetchResult::kNoMemory;
        }
        std::memcpy(pbLarger, pbBlock, WDF_BLOCK_HEADER_SIZE + ulHave);
        WdfFreeBlock(pbBlock);
        pbBlock = pbLarger;
        ulCapacity = ulNext;
    }
    pInstance->packedBlock.pData = pbBlock;
    return FetchResult::kBlock;
}

// Puts the child back at the header of the block it was reading, so that a
// later read tries the same block again.
FetchResult Rewind(WdfInstance *pInstance, uint64_t ullPayloadConsumed, FetchResult result) {
    const uint64_t ullBack = WDF_BLOCK_HEADER_SIZE + ullPayloadConsumed;
    if (!WdfSeekChildBack(pInstance->hmmioChild, ullBack)) return FetchResult::kChildLost;
    return result;
}

// Passes over the payload of a block the decoder refuses, without reading
// it into memory: the refusal follows from the header alone.
FetchResult SkipRefusedPayload(WdfInstance *pInstance, ULONG ulPayload) {
    bool fFailed = false;
    const uint64_t ullPassed = WdfSkipChild(pInstance->hmmioChild, ulPayload, &fFailed);
    if (fFailed) return Rewind(pInstance, ullPassed, FetchResult::kChildFailed);
    // A payload cut short by the end of the file is a truncated block.
    return ullPassed < ulPayload ? FetchResult::kEnd : FetchResult::kRejected;
}

// Fetches and decodes the next block; any block held before is dropped.
FetchResult FetchBlock(WdfInstance *pInstance) {
    WdfDropReadState(pInstance);
    if (!WdfReturnToReadPoint(pInstance)) return FetchResult::kChildFailed;

    bool fFailed = false;
    const ULONG ulGot = WdfReadChild(pInstance->hmmioChild, pInstance->blockHeader, WDF_BLOCK_HEADER_SIZE, &fFailed);
    if (ulGot != WDF_BLOCK_HEADER_SIZE) {
        // A child that failed after part of a header is put back before it,
        // so that the next read starts at the header again.
        if (!fFailed) return FetchResult::kEnd;
        if (ulGot > 0 && !WdfSeekChildBack(pInstance->hmmioChild, ulGot)) return FetchResult::kChildLost;
        return FetchResult::kChildFailed;
    }

    const ULONG ulPayload = WdfBlockPayloadLength(pInstance->blockHeader);
    pInstance->packedBlock.ulLength = ulPayload;
    // The block's fate follows from its header (block_walk.h): an empty
    // block ends this read, and a block the decoder would refuse is passed
    // over without its payload being read.
    const WdfBlockJudgement judgement = WdfJudgeBlock(pInstance->blockHeader, &pInstance->mmAudioHeader);
    if (judgement.kind == WDF_KIND_EMPTY) return FetchResult::kEnd;
    if (judgement.kind == WDF_KIND_REJECTED) return SkipRefusedPayload(pInstance, ulPayload);

    uint64_t ullConsumed = 0;
    const FetchResult payloadResult = ReadPayload(pInstance, ulPayload, &ullConsumed);
    // Short memory, or a child that failed inside the payload: the child
    // goes back to the header, so that a later read tries the block again
    // and no payload byte is ever taken for a block header.
    if (payloadResult == FetchResult::kNoMemory || payloadResult == FetchResult::kChildFailed) {
        return Rewind(pInstance, ullConsumed, payloadResult);
    }
    if (payloadResult != FetchResult::kBlock) return payloadResult;

    const ULONG ulDecodeResult = WdfDecodeBlock(&pInstance->decodedBlock, &pInstance->packedBlock);
    if (ulDecodeResult != WDF_CODEC_OK) {
        WdfFreeBlock(pInstance->packedBlock.pData);
        pInstance->packedBlock.pData = nullptr;
        pInstance->decodedBlock.pData = nullptr;
        pInstance->decodedBlock.ulLength = 0;
        if (ulDecodeResult == WDF_CODEC_NO_MEMORY) return Rewind(pInstance, ulPayload, FetchResult::kNoMemory);
        return FetchResult::kRejected;
    }
    pInstance->ulReadOffset = 0;
    return FetchResult::kBlock;
}

}  // namespace

void WdfDropReadState(WdfInstance *pInstance) {
    WdfFreeBlock(pInstance->packedBlock.pData);
    WdfFreeBlock(pInstance->decodedBlock.pData);
    pInstance->packedBlock.pData = nullptr;
    pInstance->decodedBlock.pData = nullptr;
    pInstance->packedBlock.ulLength = 0;
    pInstance->decodedBlock.ulLength = 0;
    pInstance->ulReadOffset = 0;
}

LONG WdfReadFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr || pInstance->hmmioChild == nullptr) return MMIO_ERROR;

    // A count is a LONG, as the storage systems take it: a negative one (or
    // one that no LONG can carry) names no buffer size, and touches nothing.
    if (lParam2 < 0 || lParam2 > static_cast<intptr_t>(WDF_MAX_LONG)) return MMIO_ERROR;
    BYTE *pbOut = reinterpret_cast<BYTE *>(lParam1);
    // Whole 4-byte units only.
    ULONG ulWanted = static_cast<ULONG>(lParam2) & ~static_cast<ULONG>(3);
    if (pbOut == nullptr) ulWanted = 0;

    ULONG ulDelivered = 0;
    while (ulDelivered < ulWanted) {
        if (pInstance->ulReadOffset == 0 || pInstance->ulReadOffset >= pInstance->decodedBlock.ulLength) {
            const FetchResult result = FetchBlock(pInstance);
            if (result != FetchResult::kBlock) {
                // A child that fails before anything was delivered makes the
                // read fail: a 0 would pass for the end of the data.
                const bool fChildFailed = result == FetchResult::kChildFailed || result == FetchResult::kChildLost;
                if (fChildFailed && ulDelivered == 0) return MMIO_ERROR;
                break;
            }
        }
        const ULONG ulAvailable = pInstance->decodedBlock.ulLength - pInstance->ulReadOffset;
        if (ulAvailable == 0) break;  // a block that decodes to nothing ends this read
        const ULONG ulLeft = ulWanted - ulDelivered;
        const ULONG ulCopy = ulAvailable < ulLeft ? ulAvailable : ulLeft;
        std::memcpy(pbOut + ulDelivered, pInstance->decodedBlock.pData + pInstance->ulReadOffset, ulCopy);
        ulDelivered += ulCopy;
        pInstance->ulReadOffset += ulCopy;
    }
    pInstance->ulDecodedPos += ulDelivered;
    return static_cast<LONG>(ulDelivered);
}
