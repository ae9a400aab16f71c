// Placeholder until the search encoder lands: every level uses the standard
// encoder.
#include "codec.h"

ULONG WdfEncodeBlockAtLevel(CodecBuffer *out, const CodecBuffer *in, ULONG) { return WdfEncodeBlock(out, in); }
ULONG WdfEncodePac2BlockAtLevel(CodecBuffer *out, const CodecBuffer *in, ULONG) {
    return WdfEncodePac2Block(out, in);
}
