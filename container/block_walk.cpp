// The block walk: one header read and one relative move per block.
#include "block_walk.h"

#include <cstring>

#include "byte_order.h"
#include "child_io.h"
#include "memory_block.h"

namespace {

constexpr uint64_t kMaxChildPosition = WDF_MAX_LONG;

WdfBlockKind DecodingKind(ULONG ulPcmPerCode) {
    switch (ulPcmPerCode) {
        case 4: return WDF_KIND_PACK16;
        case 8: return WDF_KIND_PAC2;
        default: return WDF_KIND_PACK8;
    }
}

enum class PayloadPass { kOver, kShort, kFailed };

// Moves the child from a block's payload start over ulPayload bytes to the
// next header at ullNext. With a known end a relative move suffices; else
// the last payload byte is read, so that a block cut short by the end of
// the file is told from a whole one.
PayloadPass PassPayload(const WdfBlockWalk &walk, ULONG ulPayload, uint64_t ullNext) {
    if (ullNext > walk.ullReach) return PayloadPass::kShort;
    if (ulPayload == 0) return PayloadPass::kOver;
    if (walk.fEndKnown) {
        return mmioSeek(walk.hmmioFile, static_cast<LONG>(ulPayload), MMIO_SEEK_CUR) == static_cast<LONG>(ullNext)
                   ? PayloadPass::kOver
                   : PayloadPass::kFailed;
    }
    if (mmioSeek(walk.hmmioFile, static_cast<LONG>(ulPayload - 1), MMIO_SEEK_CUR) != static_cast<LONG>(ullNext - 1)) {
        return PayloadPass::kFailed;
    }
    BYTE bLast = 0;
    bool fFailed = false;
    const ULONG ulGot = WdfReadChild(walk.hmmioFile, &bLast, 1, &fFailed);
    if (fFailed) return PayloadPass::kFailed;
    return ulGot == 1 ? PayloadPass::kOver : PayloadPass::kShort;
}

}  // namespace

WdfBlockJudgement WdfJudgeBlock(const BYTE *pbHeader, const MMAUDIOHEADER *pFormat) {
    const ULONG ulPayload = WdfBlockPayloadLength(pbHeader);
    if (ulPayload == 0) return {WDF_KIND_EMPTY, WDF_BLOCK_DECODES, 0};
    const WdfBlockAssessment assessment = WdfAssessBlock(pbHeader, ulPayload, pFormat);
    if (assessment.verdict != WDF_BLOCK_DECODES) return {WDF_KIND_REJECTED, assessment.verdict, 0};
    return {DecodingKind(assessment.ulPcmPerCode), WDF_BLOCK_DECODES, assessment.ulPcmLength};
}

uint64_t WdfBlockGapBytes(const BYTE *pbHeader, uint64_t ullPayloadInFile, const MMAUDIOHEADER *pFormat) {
    const WAVE_HEADER &wave = pFormat->mmXWAVHeader.WAVEHeader;
    const uint64_t ullClaimed = WdfBlockDecodedSize(pbHeader, wave.usBitsPerSample);
    // The most PCM that many payload bytes hold: every byte a code (8-bit),
    // or four codes to every five bytes (16-bit, with their direction byte).
    uint64_t ullBound = WDF_PCM_PER_CODE_8BIT * ullPayloadInFile;
    if (wave.usBitsPerSample == 16) {
        const ULONG ulPerCode = WdfFourccAt(pbHeader, "PAC2") ? WDF_PCM_PER_CODE_PAC2 : WDF_PCM_PER_CODE_PACK;
        ullBound = ulPerCode * (ullPayloadInFile * 4 / 5);
    }
    const uint64_t ullGap = ullClaimed < ullBound ? ullClaimed : ullBound;
    const uint64_t ullFrame = static_cast<uint64_t>(wave.usChannels) * ((wave.usBitsPerSample + 7U) / 8U);
    return ullFrame == 0 ? 0 : ullGap - ullGap % ullFrame;
}

LONG WdfBeginBlockWalk(WdfBlockWalk *pWalk, HMMIO hmmioFile, const MMAUDIOHEADER *pFormat) {
    std::memset(pWalk, 0, sizeof *pWalk);
    pWalk->hmmioFile = hmmioFile;
    pWalk->format = *pFormat;
    pWalk->ullNext = WDF_FILE_HEADER_SIZE;
    // A child that cannot name its end holds more than its positions reach.
    const LONG lFileEnd = mmioSeek(hmmioFile, 0, MMIO_SEEK_END);
    pWalk->fEndKnown = lFileEnd >= 0;
    pWalk->ullReach = pWalk->fEndKnown ? static_cast<uint64_t>(lFileEnd) : kMaxChildPosition;
    const auto lStart = static_cast<LONG>(WDF_FILE_HEADER_SIZE);
    if (mmioSeek(hmmioFile, lStart, MMIO_SEEK_SET) != lStart) {
        pWalk->fDone = true;
        return MMIO_ERROR;
    }
    return MMIO_SUCCESS;
}

LONG WdfNextBlock(WdfBlockWalk *pWalk, WdfBlockRecord *pRecord) {
    if (pWalk->fDone) return 0;
    std::memset(pRecord, 0, sizeof *pRecord);
    pRecord->ullOffset = pWalk->ullNext;
    bool fFailed = false;
    const ULONG ulGot = WdfReadChild(pWalk->hmmioFile, pRecord->header, WDF_BLOCK_HEADER_SIZE, &fFailed);
    if (fFailed) {
        pWalk->fDone = true;
        return MMIO_ERROR;
    }
    if (ulGot == 0) {
        pWalk->fDone = true;
        return 0;
    }
    pRecord->ulHeaderBytes = ulGot;
    pRecord->ullBytesInFile = ulGot;
    if (ulGot < WDF_BLOCK_HEADER_SIZE) {
        // The file ends inside a block header.
        pRecord->kind = WDF_KIND_TRUNCATED;
        pWalk->fDone = true;
        return 1;
    }

    const ULONG ulBits = pWalk->format.mmXWAVHeader.WAVEHeader.usBitsPerSample;
    pRecord->ulPayloadLength = WdfBlockPayloadLength(pRecord->header);
    pRecord->ullIndexedBytes = WdfBlockDecodedSize(pRecord->header, ulBits);
    const uint64_t ullNext = pRecord->ullOffset + WDF_BLOCK_HEADER_SIZE + pRecord->ulPayloadLength;
    const PayloadPass pass = PassPayload(*pWalk, pRecord->ulPayloadLength, ullNext);
    if (pass == PayloadPass::kFailed) {
        pWalk->fDone = true;
        return MMIO_ERROR;
    }
    if (pass == PayloadPass::kShort) {
        // A truncated block: the child goes back to its header, so that no
        // payload byte is ever taken for a block header.
        pRecord->kind = WDF_KIND_TRUNCATED;
        const uint64_t ullInFile = pWalk->fEndKnown && pWalk->ullReach > pRecord->ullOffset
                                       ? pWalk->ullReach - pRecord->ullOffset
                                       : WDF_BLOCK_HEADER_SIZE;
        pRecord->ullBytesInFile = ullInFile;
        pRecord->ullGapBytes = WdfBlockGapBytes(pRecord->header, ullInFile - WDF_BLOCK_HEADER_SIZE, &pWalk->format);
        mmioSeek(pWalk->hmmioFile, static_cast<LONG>(pRecord->ullOffset), MMIO_SEEK_SET);
        pWalk->fDone = true;
        return 1;
    }
    const WdfBlockJudgement judgement = WdfJudgeBlock(pRecord->header, &pWalk->format);
    pRecord->kind = judgement.kind;
    pRecord->verdict = judgement.verdict;
    pRecord->ulDeliveredBytes = judgement.ulDeliveredBytes;
    pRecord->ullBytesInFile = WDF_BLOCK_HEADER_SIZE + static_cast<uint64_t>(pRecord->ulPayloadLength);
    if (judgement.kind == WDF_KIND_REJECTED) {
        pRecord->ullGapBytes = WdfBlockGapBytes(pRecord->header, pRecord->ulPayloadLength, &pWalk->format);
    }
    pWalk->ullNext = ullNext;
    return 1;
}

LONG WdfDecodeOneBlock(const BYTE *pbBlock, uint64_t ullBlockBytes, const MMAUDIOHEADER *pFormat, BYTE **ppbPcm,
                       ULONG *pulPcmBytes, WdfBlockJudgement *pJudgement) {
    *ppbPcm = nullptr;
    *pulPcmBytes = 0;
    if (ullBlockBytes < WDF_BLOCK_HEADER_SIZE) {
        *pJudgement = {WDF_KIND_TRUNCATED, WDF_BLOCK_DECODES, 0};
        return 0;
    }
    const ULONG ulPayload = WdfBlockPayloadLength(pbBlock);
    if (ullBlockBytes < WDF_BLOCK_HEADER_SIZE + static_cast<uint64_t>(ulPayload)) {
        *pJudgement = {WDF_KIND_TRUNCATED, WDF_BLOCK_DECODES, 0};
        return 0;
    }
    *pJudgement = WdfJudgeBlock(pbBlock, pFormat);
    if (pJudgement->kind == WDF_KIND_EMPTY || pJudgement->kind == WDF_KIND_REJECTED) return 0;

    // The decoders may look a few bytes past the payload: the copy has the
    // read path's room behind it.
    const uint64_t ullCopy = WDF_BLOCK_HEADER_SIZE + static_cast<uint64_t>(ulPayload);
    if (ullCopy + WDF_PACKED_SLACK_BYTES > 0xFFFFFFFFULL) return MMIO_ERROR;
    auto *pbCopy = static_cast<BYTE *>(WdfAllocBlock(static_cast<ULONG>(ullCopy) + WDF_PACKED_SLACK_BYTES));
    if (pbCopy == nullptr) return MMIO_ERROR;
    std::memcpy(pbCopy, pbBlock, static_cast<size_t>(ullCopy));
    MMAUDIOHEADER inHeader = *pFormat;
    MMAUDIOHEADER outHeader{};
    const CodecBuffer in{pbCopy, ulPayload, &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    const ULONG ulResult = WdfDecodeBlock(&out, &in);
    WdfFreeBlock(pbCopy);
    if (ulResult == WDF_CODEC_NO_MEMORY) return MMIO_ERROR;
    if (ulResult != WDF_CODEC_OK) {
        // The judgement and the decoder follow the same rules; should they
        // ever part, the decoder's refusal stands.
        *pJudgement = {WDF_KIND_REJECTED, pJudgement->verdict, 0};
        return 0;
    }
    *ppbPcm = out.pData;
    *pulPcmBytes = out.ulLength;
    return 1;
}

void WdfFreeBlockPcm(BYTE *pbPcm) { WdfFreeBlock(pbPcm); }
