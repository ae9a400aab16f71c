// A block judged as the decoders judge it, from its header alone.
#include <cstddef>

#include "block_sizes.h"
#include "byte_order.h"
#include "codec.h"
#include "wdf_layout.h"

// The marker and bit depth choose the PCM bytes per code; if that is 0, the preset
// WDF_BLOCK_BAD_MARKER stands. Otherwise WdfCheckBlockSizes judges the header's codeCount against
// ulPayloadLength, and the allocation request it also yields is dropped.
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
