// The level encoders: level 0 is the standard encoder, the levels above it
// search for better codes (search_encoder.h). Levels above
// WDF_ENCODER_MAX_LEVEL encode as the maximum level.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "block_sizes.h"
#include "block_start.h"
#include "byte_order.h"
#include "codec.h"
#include "codec_descriptor.h"
#include "memory_block.h"
#include "search_encoder.h"
#include "wdf_layout.h"

// Plans, allocates, writes the block header, then lets a search fill in the codes, for 8-bit and
// both 16-bit kinds alike. Every input check comes before the allocation, so a refusal leaves
// out's data and length as they were. pusTrace is only handed on to the search; the two level
// entries below pass null.
ULONG WdfEncodeSearchedBlock(CodecBuffer *out, const CodecBuffer *in, ULONG ulLevel, bool fPac2, uint16_t *pusTrace) {
    if (!WdfCopyCodecHeader(out, in)) return WDF_CODEC_BAD_INPUT;
    const USHORT usBits = WdfCodecBits(in);
    // As WdfEncodeBlock: every width but 16 goes the 8-bit way, which takes 8 only.
    const bool f16Bit = usBits == 16;
    if (!f16Bit && usBits != 8) return WDF_CODEC_BAD_INPUT;
    if (in->pData == nullptr || in->ulLength == 0) return WDF_CODEC_BAD_INPUT;
    const USHORT usChannels = WdfCodecChannels(in);
    if (!WdfIsCodecChannelCount(usChannels)) return WDF_CODEC_BAD_INPUT;

    // Half rate exists for 16-bit input only: 8-bit PCM with fPac2 set still gets the 8-bit plan
    // and the "PACK" marker.
    const bool fHalfRate = f16Bit && fPac2;
    const WdfEncodePlan plan = !f16Bit   ? WdfPlanEncode8Bit(in->ulLength)
                               : fPac2 ? WdfPlanEncodePac2(in->ulLength)
                                       : WdfPlanEncodePack(in->ulLength);
    BYTE *pbBlock = static_cast<BYTE *>(WdfAllocBlock(plan.ulRequest));
    if (pbBlock == nullptr) return WdfFailCodecOutput(out, WDF_CODEC_NO_MEMORY);

    const WdfBlockStart start = WdfBlockStartOf(in->pData, in->ulLength, f16Bit);
    WdfWriteBlockHeader(pbBlock, fHalfRate ? WDF_FOURCC_PAC2 : WDF_FOURCC_PACK, start, plan);
    WdfSearchBlock block{};
    block.aulFirst[0] = start.aulFirst[0];
    block.aulFirst[1] = start.aulFirst[1];

    block.pbPcm = in->pData;
    block.pbCodes = pbBlock + WDF_BLOCK_HEADER_SIZE;
    block.ulCodeCount = plan.ulCodeCount;
    block.usChannels = usChannels;
    block.f16Bit = f16Bit;
    block.fPac2 = fHalfRate;
    block.pusTrace = pusTrace;
    // Level 9, for example, searches as level 4. A level of 0 arriving here would take the greedy
    // search, just as 1 does.
    const ULONG ulSearchLevel = std::min(ulLevel, WDF_ENCODER_MAX_LEVEL);
    if (ulSearchLevel <= 1) {
        WdfSearchGreedy(block);
    } else {
        // Clears the code bytes and the direction bytes behind them before the beam runs; the
        // greedy search gets this memory as allocated.
        std::memset(block.pbCodes, 0, plan.ulCodeCount + plan.ulDirectionCount);
        WdfSearchBeam(block, WdfSearchLookahead(ulSearchLevel));
    }

    out->pData = pbBlock;
    out->ulLength = plan.ulBlockLength;
    WdfNormalizeAudioHeader(out->pHeader, plan.ulBlockLength);
    return WDF_CODEC_OK;
}

ULONG WdfEncodeBlockAtLevel(CodecBuffer *out, const CodecBuffer *in, ULONG ulLevel) {
    // Level 0 has to branch off here, since the searched path has no standard encoder and would
    // treat it as level 1.
    if (ulLevel == 0) return WdfEncodeBlock(out, in);
    return WdfEncodeSearchedBlock(out, in, ulLevel, false, nullptr);
}

ULONG WdfEncodePac2BlockAtLevel(CodecBuffer *out, const CodecBuffer *in, ULONG ulLevel) {
    if (ulLevel == 0) return WdfEncodePac2Block(out, in);
    return WdfEncodeSearchedBlock(out, in, ulLevel, true, nullptr);
}
