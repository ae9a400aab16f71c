// 16-bit encoding: "PACK" blocks from every sample, "PAC2" blocks from
// every second sample (mono) or frame (stereo).
//
// Eight codes make a group: four code bytes, stored as one 32-bit value,
// and one direction byte. Codes alternate between the channels in stereo,
// so a group is four frames (PACK) or the even four of eight (PAC2).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "block_sizes.h"
#include "block_start.h"
#include "byte_order.h"
#include "code_step.h"
#include "codec.h"
#include "codec_descriptor.h"
#include "fast_le.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace {

// Input byte offset of code t (0-7) within its group.
template <bool fStereo, bool fPac2>
constexpr ULONG WdfCodeOffset(unsigned t) {
    if constexpr (!fPac2) return 2 * t;          // every sample, stereo or mono
    if constexpr (fStereo) return 8 * (t / 2) + 2 * (t & 1U);  // frames 0, 2, 4, 6
    return 4 * t;                                // samples 0, 2, ..., 14
}

template <bool fStereo, bool fPac2>
void WdfEncode16BitCodes(const BYTE *pbIn, const WdfEncodePlan &plan, uint32_t p0, uint32_t p1, BYTE *pbCodes) {
    constexpr ULONG kGroupInput = fPac2 ? 32 : 16;
    BYTE *pbDirections = pbCodes + plan.ulCodeCount;
    for (ULONG g = 0; g < plan.ulGroupCount; ++g) {
        const BYTE *pb = pbIn + kGroupInput * g;
        uint32_t ulCodes = 0;
        uint32_t ulDirections = 0;
#pragma GCC unroll 8
        for (unsigned t = 0; t < 8; ++t) {
            uint32_t *pRun = (fStereo && (t & 1U) != 0) ? &p1 : &p0;
            uint32_t fDown;
            const uint32_t k = WdfChooseCode16(WdfRunningValueAt<true>(pb + WdfCodeOffset<fStereo, fPac2>(t)), pRun, &fDown);
            ulCodes |= k << (4 * t);
            ulDirections |= fDown << t;
        }
        WdfStoreLe32(pbCodes + 4 * g, ulCodes);
        pbDirections[g] = static_cast<BYTE>(ulDirections);
    }
}

ULONG WdfEncode16BitBlock(CodecBuffer *out, const CodecBuffer *in, bool fPac2) {
    if (!WdfCopyCodecHeader(out, in)) return WDF_CODEC_BAD_INPUT;
    if (WdfCodecBits(in) != 16) return WdfEncode8BitBlock(out, in);
    if (in->pData == nullptr || in->ulLength == 0) return WDF_CODEC_BAD_INPUT;
    const USHORT usChannels = WdfCodecChannels(in);
    if (!WdfIsCodecChannelCount(usChannels)) return WDF_CODEC_BAD_INPUT;

    const WdfEncodePlan plan = fPac2 ? WdfPlanEncodePac2(in->ulLength) : WdfPlanEncodePack(in->ulLength);
    BYTE *pbBlock = static_cast<BYTE *>(WdfAllocBlock(plan.ulRequest));
    if (pbBlock == nullptr) return WdfFailCodecOutput(out, WDF_CODEC_NO_MEMORY);

    const WdfBlockStart start = WdfBlockStartOf(in->pData, in->ulLength, true);
    WdfWriteBlockHeader(pbBlock, fPac2 ? WDF_FOURCC_PAC2 : WDF_FOURCC_PACK, start, plan);
    const uint32_t p0 = start.aulFirst[0];
    const uint32_t p1 = start.aulFirst[1];

    BYTE *pbCodes = pbBlock + WDF_BLOCK_HEADER_SIZE;
    if (usChannels == 2) {
        if (fPac2) {
            WdfEncode16BitCodes<true, true>(in->pData, plan, p0, p1, pbCodes);
        } else {
            WdfEncode16BitCodes<true, false>(in->pData, plan, p0, p1, pbCodes);
        }
    } else {
        if (fPac2) {
            WdfEncode16BitCodes<false, true>(in->pData, plan, p0, p1, pbCodes);
        } else {
            WdfEncode16BitCodes<false, false>(in->pData, plan, p0, p1, pbCodes);
        }
    }

    out->pData = pbBlock;
    out->ulLength = plan.ulBlockLength;
    WdfNormalizeAudioHeader(out->pHeader, plan.ulBlockLength);
    return WDF_CODEC_OK;
}

}  // namespace

ULONG WdfEncodeBlock(CodecBuffer *out, const CodecBuffer *in) { return WdfEncode16BitBlock(out, in, false); }

ULONG WdfEncodePac2Block(CodecBuffer *out, const CodecBuffer *in) { return WdfEncode16BitBlock(out, in, true); }
