// pcm_output.h - where decoded PCM goes: a file of any format libsndfile
// writes, or a WAV stream on standard output.
#ifndef WDF_TOOLS_PCM_OUTPUT_H
#define WDF_TOOLS_PCM_OUTPUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wdftool {

struct PcmFormat {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;  // 8 (unsigned samples) or 16 (signed little-endian)
    unsigned frameBytes() const { return channels * bits / 8; }
};

enum class OutputType { Wav, Flac, Aiff, Au, Raw };

// The type an extension names (".wav", "flac", ... any case); false when none.
bool OutputTypeFromExtension(std::string ext, OutputType *pType);
const char *OutputExtension(OutputType type);  // ".wav", ...
const char *OutputTypeList();                   // for messages

// Takes PCM as the read path delivers it: unsigned 8-bit or signed 16-bit
// little-endian samples, channels interleaved.
class PcmWriter {
public:
    virtual ~PcmWriter() = default;
    virtual void Write(const uint8_t *pb, size_t n) = 0;
    // Completes the output; throws ToolError when it could not be written.
    virtual void Finish() = 0;
    // Bytes taken so far.
    uint64_t bytesWritten() const { return bytesWritten_; }

protected:
    uint64_t bytesWritten_ = 0;
};

// The most audio bytes a WAV file's 32-bit RIFF size can cover (data,
// pad byte and the 36 bytes of the rest of the header).
constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFULL - 36 - 1;

// A libsndfile writer on fd (which it then owns). 8-bit audio stays 8-bit:
// unsigned in WAV and raw, signed where the format has no unsigned samples.
// A WAV output that may hold more than kMaxWavDataBytes (mostDataBytes is
// the most it will be given) is written as RF64, which libsndfile turns
// back into WAV at the end when it stayed small enough; every other WAV
// output is a plain WAV file.
std::unique_ptr<PcmWriter> OpenSoundFileWriter(int fd, OutputType type, const PcmFormat &format,
                                               uint64_t mostDataBytes);

// A WAV stream on fd whose header announces dataBytes: a WAV header, or an
// RF64 one (with the 64-bit sizes in its "ds64" chunk) for more than
// kMaxWavDataBytes. Finish pads a short stream with silence so that the
// header stays true, and throws if it had to.
std::unique_ptr<PcmWriter> OpenWavStreamWriter(int fd, const PcmFormat &format, uint64_t dataBytes);

}  // namespace wdftool

#endif
