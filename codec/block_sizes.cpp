// Sizes of blocks, checked before decoding or encoding starts.
#include "block_sizes.h"

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "codec_descriptor.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace {

// Largest request that still fits 32 bits once WDF_SLACK_BYTES is added to it.
constexpr uint64_t kLargestRequest = 0xFFFFFFFFULL - WDF_SLACK_BYTES;

}  // namespace

// The two outputs are written only with WDF_BLOCK_DECODES; on a refusal they keep what the caller
// preset.
WdfBlockVerdict WdfCheckBlockSizes(ULONG n, ULONG ulPayload, ULONG ulPcmPerCode, USHORT usChannels,
                                   ULONG *pulPcmLength, ULONG *pulRequest) {
    if (!WdfIsCodecChannelCount(usChannels)) return WDF_BLOCK_BAD_CHANNELS;
    const bool fDirections = ulPcmPerCode != WDF_PCM_PER_CODE_8BIT;
    // Widened before adding, so a codeCount near 2^32 cannot wrap to a small need. Five 16-bit
    // codes need 5 + (5 + 3) / 4 = 7 bytes.
    const uint64_t ullPayloadNeeded = static_cast<uint64_t>(n) + (fDirections ? (static_cast<uint64_t>(n) + 3) / 4 : 0);
    if (ullPayloadNeeded > ulPayload) return WDF_BLOCK_SHORT_PAYLOAD;
    const uint64_t ullPcm = static_cast<uint64_t>(n) * ulPcmPerCode;
    const uint64_t ullRequest = ullPcm + WDF_DECODE_SPARE_BYTES;
    if (ullRequest > kLargestRequest) return WDF_BLOCK_TOO_LARGE;
    *pulPcmLength = static_cast<ULONG>(ullPcm);
    *pulRequest = static_cast<ULONG>(ullRequest);
    return WDF_BLOCK_DECODES;
}

ULONG WdfPcmPerCode(const BYTE *pbMarker, USHORT usBits) {
    // The choice of decoder that WdfDecodeBlock makes: the 8-bit decoder
    // takes "PACK" only; 16-bit streams take "PACK" and "PAC2".
    if (usBits != 16) return WdfFourccAt(pbMarker, "PACK") ? WDF_PCM_PER_CODE_8BIT : 0;
    if (WdfFourccAt(pbMarker, "PACK")) return WDF_PCM_PER_CODE_PACK;
    if (WdfFourccAt(pbMarker, "PAC2")) return WDF_PCM_PER_CODE_PAC2;
    return 0;
}

ULONG WdfPlanBlockDecode(const CodecBuffer *in, ULONG ulPcmPerCode, WdfDecodePlan *pPlan) {
    // The caller must have checked pData and the marker already; ulLength counts the payload
    // without the header.
    const ULONG n = WdfGetLe32(in->pData + offsetof(WdfBlockHeader, codeCount));
    ULONG ulPcmLength = 0;
    ULONG ulRequest = 0;
    if (WdfCheckBlockSizes(n, in->ulLength, ulPcmPerCode, WdfCodecChannels(in), &ulPcmLength, &ulRequest) !=
        WDF_BLOCK_DECODES) {
        return WDF_CODEC_BAD_INPUT;
    }
    pPlan->pbCodes = in->pData + WDF_BLOCK_HEADER_SIZE;
    // For 8-bit blocks this is merely the end of the codes: the size check counted no direction
    // bytes there, so nothing may be read through it.
    pPlan->pbDirections = pPlan->pbCodes + n;
    pPlan->ulCodeCount = n;
    pPlan->ulPcmLength = ulPcmLength;
    pPlan->ulRequest = ulRequest;
    pPlan->fStereo = WdfCodecChannels(in) == 2;
    return WDF_CODEC_OK;
}

WdfEncodePlan WdfPlanEncode8Bit(ULONG ulPcmLength) {
    // Eight PCM bytes make one group of four code bytes, and a shorter tail gets no codes: 20
    // bytes give n = 8, two groups and a 24-byte block.
    const ULONG n = 4 * (ulPcmLength / 8);
    return {n, 0, n / 4, WDF_BLOCK_HEADER_SIZE + n, ulPcmLength / 2 + WDF_ENCODE_SPARE_BYTES};
}

WdfEncodePlan WdfPlanEncodePack(ULONG ulPcmLength) {
    // Sixteen PCM bytes make four code bytes and one direction byte: 100 bytes give m = 24, 6
    // direction bytes and a block of 46, within the request of 6 + 25 + 1016.
    const ULONG m = 4 * (ulPcmLength / 16);
    return {m, m / 4, m / 4, WDF_BLOCK_HEADER_SIZE + m + m / 4,
            ulPcmLength / 16 + ulPcmLength / 4 + WDF_ENCODE_SPARE_BYTES};
}

WdfEncodePlan WdfPlanEncodePac2(ULONG ulPcmLength) {
    // A group takes 32 PCM bytes here, twice that of 16-bit PACK: 100 bytes give m = 12 and 3
    // direction bytes.
    const ULONG m = 4 * (ulPcmLength / 32);
    return {m, m / 4, m / 4, WDF_BLOCK_HEADER_SIZE + m + m / 4,
            ulPcmLength / 32 + ulPcmLength / 8 + WDF_ENCODE_SPARE_BYTES};
}
