// A block judged as the decoders judge it, from its header alone.
#include "block_sizes.h"
#include "byte_order.h"
#include "codec.h"
#include "codec_buffer.h"

ULONG WdfCheckBlock(const CodecBuffer *in) {
    if (in == nullptr || in->pHeader == nullptr || in->pData == nullptr) return WDF_CODEC_BAD_INPUT;
    // The same choice of decoder as WdfDecodeBlock: the 8-bit decoder takes
    // "PACK" only; 16-bit streams take "PACK" and "PAC2".
    ULONG ulPcmPerCode = WDF_PCM_PER_CODE_8BIT;
    if (WdfCodecBits(in) == 16) {
        if (WdfFourccAt(in->pData, "PACK")) {
            ulPcmPerCode = WDF_PCM_PER_CODE_PACK;
        } else if (WdfFourccAt(in->pData, "PAC2")) {
            ulPcmPerCode = WDF_PCM_PER_CODE_PAC2;
        } else {
            return WDF_CODEC_BAD_MARKER;
        }
    } else if (!WdfFourccAt(in->pData, "PACK")) {
        return WDF_CODEC_BAD_MARKER;
    }
    WdfDecodePlan plan;
    return WdfPlanBlockDecode(in, ulPcmPerCode, &plan);
}
