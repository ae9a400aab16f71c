// 16-bit "PAC2" blocks: the payload and arithmetic of "PACK" blocks, with
// every decoded mono sample, or every stereo frame, written twice.
#include "codec.h"
#include "byte_order.h"
#include "codec_descriptor.h"
#include "decode16.h"

ULONG WdfDecodePac2Block(CodecBuffer *out, const CodecBuffer *in) {
    if (!WdfCopyCodecHeader(out, in)) return WDF_CODEC_BAD_INPUT;
    if (WdfCodecBits(in) != 16) return WdfDecode8BitBlock(out, in);
    if (in->pData == nullptr) return WDF_CODEC_BAD_INPUT;
    // Not handed on: a 16-bit block that is neither kind ends here.
    if (!WdfFourccAt(in->pData, "PAC2")) return WDF_CODEC_BAD_MARKER;
    return WdfDecode16BitBlock(out, in, true);
}
