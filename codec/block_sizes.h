// block_sizes.h - every size a block implies, computed and checked once
// before the codec touches a sample, so the inner loops carry no checks.
// Internal to codec/.
//
// Sizes are formed in 64 bits: a codeCount whose PCM size or allocation
// request (PCM size + 256, plus the WDF_SLACK_BYTES that WdfAllocBlock
// adds) does not fit 32 bits is refused, never wrapped into a small block.
#ifndef WDF_CODEC_BLOCK_SIZES_H
#define WDF_CODEC_BLOCK_SIZES_H

#include "codec.h"
#include "wdf_layout.h"

// PCM bytes per code byte of each block kind: WDF_PCM_PER_CODE_* of the
// layout (wdf_layout.h).

// Room the decoders ask for beyond the PCM, and the encoders beyond the
// payload of a full block.
constexpr ULONG WDF_DECODE_SPARE_BYTES = 256;
constexpr ULONG WDF_ENCODE_SPARE_BYTES = 1016;

struct WdfDecodePlan {
    const BYTE *pbCodes;       // codeCount code bytes
    const BYTE *pbDirections;  // ceil(codeCount / 4) direction bytes (16-bit kinds)
    ULONG ulCodeCount;
    ULONG ulPcmLength;         // bytes of PCM the block decodes to
    ULONG ulRequest;           // WdfAllocBlock request
    bool fStereo;
};

// The size checks of a block of n codes with ulPayload payload bytes and
// ulPcmPerCode PCM bytes per code in a stream of usChannels: channels 1 or
// 2, a payload of n code bytes (+ ceil(n / 4) direction bytes for the
// 16-bit kinds), sizes that fit 32 bits. WDF_BLOCK_DECODES with the PCM
// size and the allocation request, or why not.
WdfBlockVerdict WdfCheckBlockSizes(ULONG n, ULONG ulPayload, ULONG ulPcmPerCode, USHORT usChannels,
                                   ULONG *pulPcmLength, ULONG *pulRequest);

// PCM bytes per code of a block with this marker in a stream of usBits,
// or 0 when no decoder takes the marker there.
ULONG WdfPcmPerCode(const BYTE *pbMarker, USHORT usBits);

// Checks a block with a valid marker against the stream and the payload it
// holds (in->ulLength bytes after the header): 1 or 2 channels, a payload
// of codeCount code bytes plus, for the 16-bit kinds, ceil(codeCount / 4)
// direction bytes, and sizes that fit 32 bits. WDF_CODEC_OK with *pPlan
// filled, or WDF_CODEC_BAD_INPUT. Reads nothing but the block header.
ULONG WdfPlanBlockDecode(const CodecBuffer *in, ULONG ulPcmPerCode, WdfDecodePlan *pPlan);

struct WdfEncodePlan {
    ULONG ulCodeCount;       // code bytes; a multiple of 4
    ULONG ulDirectionCount;  // direction bytes (16-bit), 0 for 8-bit blocks
    ULONG ulGroupCount;      // groups of 4 code bytes
    ULONG ulBlockLength;     // 16 + code bytes + direction bytes
    ULONG ulRequest;         // WdfAllocBlock request
};

// Sizes of the block made from ulPcmLength bytes of PCM (never overflow:
// every size is at most ulPcmLength / 2 + 1016).
WdfEncodePlan WdfPlanEncode8Bit(ULONG ulPcmLength);
WdfEncodePlan WdfPlanEncodePack(ULONG ulPcmLength);
WdfEncodePlan WdfPlanEncodePac2(ULONG ulPcmLength);

// True for the channel counts the codec handles (1 and 2).
inline bool WdfIsCodecChannelCount(USHORT usChannels) { return usChannels == 1 || usChannels == 2; }

#endif
