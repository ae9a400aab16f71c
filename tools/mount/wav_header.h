// wav_header.h - the bytes around the audio of a mounted file, the same as
// wdf decode's libsndfile writes for that audio.
#ifndef WDF_TOOLS_MOUNT_WAV_HEADER_H
#define WDF_TOOLS_MOUNT_WAV_HEADER_H

#include <cstdint>
#include <vector>

#include "pcm_output.h"

namespace wdftool {

// The header in front of dataBytes of PCM of format: the 44-byte WAV
// header, or, past kMaxWavDataBytes, the 112-byte RF64 header (ds64, an
// extensible "fmt ", a "PAD " chunk) that libsndfile writes in the RF64
// mode wdf decode uses.
std::vector<uint8_t> WavHeaderFor(const PcmFormat &format, uint64_t dataBytes);

// The whole file: header, audio, and the pad byte an odd data chunk takes.
uint64_t WavFileBytes(uint64_t headerBytes, uint64_t dataBytes);

}  // namespace wdftool

#endif
