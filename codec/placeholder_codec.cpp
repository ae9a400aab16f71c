// Placeholder until the block codec lands: every block is refused.
#include "codec.h"
// Neither buffer is touched in these six functions, so null or empty ones get the same error
// result, and the output keeps whatever the caller had put in it.
ULONG WdfDecode8BitBlock(CodecBuffer *, const CodecBuffer *) { return WDF_CODEC_BAD_INPUT; }
ULONG WdfEncode8BitBlock(CodecBuffer *, const CodecBuffer *) { return WDF_CODEC_BAD_INPUT; }
ULONG WdfDecodeBlock(CodecBuffer *, const CodecBuffer *) { return WDF_CODEC_BAD_INPUT; }
ULONG WdfDecodePac2Block(CodecBuffer *, const CodecBuffer *) { return WDF_CODEC_BAD_INPUT; }
ULONG WdfEncodeBlock(CodecBuffer *, const CodecBuffer *) { return WDF_CODEC_BAD_INPUT; }
ULONG WdfEncodePac2Block(CodecBuffer *, const CodecBuffer *) { return WDF_CODEC_BAD_INPUT; }
