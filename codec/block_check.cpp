// A block judged as the decoders judge it, from its header alone.
#include <cstddef>

#include "block_sizes.h"
#include "byte_order.h"
#include "codec.h"
#include "codec_descriptor.h"
#include "wdf_layout.h"

WdfBlockAssessment WdfAssessBlock(const BYTE *pbHeader, ULONG ulPayloadLength, const MMAUDIOHEADER *pFormat) {
    const WAVE_HEADER &wave = pFormat->mmXWAVHeader.WAVEHeader;
    WdfBlockAssessment assessment{WDF_BLOCK_BAD_MARKER, WdfPcmPerCode(pbHeader, wave.usBitsPerSample), 0};
    if (assessment.ulPcmPerCode == 0) return assessment;
    const ULONG n = WdfGetLe32(pbHeader + offsetof(WdfBlockHeader, codeCount));
    ULONG ulRequest = 0;
    assessment.verdict = WdfCheckBlockSizes(n, ulPayloadLength, assessment.ulPcmPerCode, wave.usChannels,
                                            &assessment.ulPcmLength, &ulRequest);
    return assessment;
}

ULONG WdfCheckBlock(const CodecBuffer *in) {
    if (in == nullptr || in->pHeader == nullptr || in->pData == nullptr) return WDF_CODEC_BAD_INPUT;
    switch (WdfAssessBlock(in->pData, in->ulLength, in->pHeader).verdict) {
        case WDF_BLOCK_DECODES: return WDF_CODEC_OK;
        case WDF_BLOCK_BAD_MARKER: return WDF_CODEC_BAD_MARKER;
        default: return WDF_CODEC_BAD_INPUT;
    }
}
