// decode16.h - the payload loop shared by the 16-bit "PACK" and "PAC2"
// decoders. Internal to codec/.
#ifndef WDF_CODEC_DECODE16_H
#define WDF_CODEC_DECODE16_H

#include "block_sizes.h"
#include "codec.h"

// Decodes a planned 16-bit block into plan.ulPcmLength bytes at pbOut:
// 4 bytes per code byte, or 8 with fPac2 (every mono sample, or every
// stereo frame, written twice). The block header is at pbBlock.
void WdfDecode16BitPayload(const BYTE *pbBlock, const WdfDecodePlan &plan, bool fPac2, BYTE *pbOut);

// Shared tail of both 16-bit decoders once the marker has been accepted:
// plan, allocate, decode. fPac2 selects the doubled output.
ULONG WdfDecode16BitBlock(CodecBuffer *out, const CodecBuffer *in, bool fPac2);

#endif
