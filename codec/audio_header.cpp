// Audio header normalisation: completes an MMAUDIOHEADER from its three
// primary values (channels, rate, bits per sample).
#include <cstdint>

#include "codec.h"

namespace {
constexpr ULONG kKeepLength = 0xFFFFFFFFUL;
}

ULONG WdfNormalizeAudioHeader(MMAUDIOHEADER *pHeader, ULONG ulLength) {
    if (pHeader == nullptr) return 1;
    WAVE_HEADER &wave = pHeader->mmXWAVHeader.WAVEHeader;
    XWAV_HEADERINFO &info = pHeader->mmXWAVHeader.XWAVHeaderInfo;

    if (wave.usChannels == 0) wave.usChannels = 1;  // kept even when a later step fails
    if (wave.usBitsPerSample == 0) return 1;
    if (wave.ulSamplesPerSec == 0) return 1;

    // In 32 unsigned bits: two 16-bit fields from a file can multiply past
    // what a signed int holds.
    wave.usBlockAlign = static_cast<USHORT>((static_cast<ULONG>(wave.usChannels) * wave.usBitsPerSample) / 8);
    // Bits per second, modulo 2^32 as the format's 32-bit fields hold it.
    const ULONG ulBitsPerSec = wave.ulSamplesPerSec * wave.usChannels * wave.usBitsPerSample;
    wave.ulAvgBytesPerSec = ulBitsPerSec / 8;

    pHeader->ulHeaderLength = sizeof(MMAUDIOHEADER);
    pHeader->ulContentType = MMIO_CONTENTTYPE_PCM;
    pHeader->ulMediaType = MMIO_MEDIATYPE_AUDIO;
    wave.usFormatTag = MMIO_WAVE_FORMAT_PCM;

    if (ulLength != kKeepLength) {
        info.ulAudioLengthInBytes = ulLength;
        if (ulLength == 0 || ulBitsPerSec == 0) {
            info.ulAudioLengthInMS = 0;
        } else {
            info.ulAudioLengthInMS =
                static_cast<ULONG>((static_cast<uint64_t>(ulLength) * 8000U) / ulBitsPerSec);
        }
    }
    return 0;
}
