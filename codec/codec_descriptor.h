// codec_descriptor.h - the descriptor handling every codec operation shares.
// Internal to codec/.
#ifndef WDF_CODEC_CODEC_DESCRIPTOR_H
#define WDF_CODEC_CODEC_DESCRIPTOR_H

#include <cstring>

#include "codec.h"

// Copies in's header into out's header, the first thing every operation
// does. False, with nothing touched, when a descriptor or either header is
// missing: the operation then ends with WDF_CODEC_BAD_INPUT.
inline bool WdfCopyCodecHeader(CodecBuffer *out, const CodecBuffer *in) {
    if (out == nullptr || in == nullptr || out->pHeader == nullptr || in->pHeader == nullptr) return false;
    std::memmove(out->pHeader, in->pHeader, sizeof(MMAUDIOHEADER));  // the two may be one record
    return true;
}

// Leaves out without a memory block of this call and returns ulResult.
inline ULONG WdfFailCodecOutput(CodecBuffer *out, ULONG ulResult) {
    out->pData = nullptr;
    out->ulLength = 0;
    return ulResult;
}

inline USHORT WdfCodecChannels(const CodecBuffer *in) { return in->pHeader->mmXWAVHeader.WAVEHeader.usChannels; }
inline USHORT WdfCodecBits(const CodecBuffer *in) { return in->pHeader->mmXWAVHeader.WAVEHeader.usBitsPerSample; }

#endif
