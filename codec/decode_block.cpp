// The decoder entry: one choice of decoder by bits per sample and marker.
#include "byte_order.h"
#include "codec.h"
#include "codec_descriptor.h"
#include "decode16.h"

ULONG WdfDecodeBlock(CodecBuffer *out, const CodecBuffer *in) {
    if (!WdfCopyCodecHeader(out, in)) return WDF_CODEC_BAD_INPUT;
    if (WdfCodecBits(in) != 16) return WdfDecode8BitBlock(out, in);
    if (in->pData == nullptr) return WDF_CODEC_BAD_INPUT;
    if (!WdfFourccAt(in->pData, "PACK")) return WdfDecodePac2Block(out, in);
    return WdfDecode16BitBlock(out, in, false);
}
