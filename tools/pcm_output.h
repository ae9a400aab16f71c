// pcm_output.h - where decoded PCM goes: a file of any format libsndfile
// writes, or a stream (standard output, a FIFO, a device).
#ifndef WDF_TOOLS_PCM_OUTPUT_H
#define WDF_TOOLS_PCM_OUTPUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lent_bytes.h"

namespace wdftool {

struct PcmFormat {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;  // 8 (unsigned samples) or 16 (signed little-endian)
    unsigned frameBytes() const { return channels * bits / 8; }
};

enum class OutputType { Wav, Flac, Aiff, Au, Raw, Ogg, Opus, Caf, W64, Rf64 };

// How a type goes to a stream, where nothing can be rewritten afterwards.
enum class StreamKind {
    TrueLength,  // the tool writes the header with the length learnt beforehand
    Libsndfile,  // libsndfile writes it to a pipe as it is
    None,        // its header is completed by seeking back: no stream
};

// The type a -t word or an extension names (".wav", "flac", ... any case,
// with or without the dot); false when none.
bool OutputTypeFromName(std::string name, OutputType *pType);
const char *OutputExtension(OutputType type);  // ".wav", ...
const char *OutputTypeName(OutputType type);   // "wav", ...
const char *OutputTypeList();                  // for messages
StreamKind StreamKindOf(OutputType type);

// Why an output of this type cannot hold the format (a sampling rate Opus
// does not take, ...), or "" when it can.
std::string WhyTypeCannotHold(OutputType type, const PcmFormat &format);

// Takes PCM as the read path delivers it: unsigned 8-bit or signed 16-bit
// little-endian samples, channels interleaved. The writers the Open
// functions below return write on a thread of their own (writer_thread.h):
// Write returns once the bytes are copied, and a failed write is thrown
// by a later Write or by Finish.
class PcmWriter {
public:
    virtual ~PcmWriter() = default;
    virtual void Write(const uint8_t *pb, size_t n) = 0;
    // Write of bytes the writer may keep, uncopied, until it has written
    // them: it gives them back then, or when it fails or is destroyed.
    // Here they are written at once, as by Write.
    virtual void WriteLent(LentBytes bytes) { Write(bytes.data(), bytes.size()); }
    // n bytes of silence (a gap in the time line).
    void WriteSilence(uint64_t n);
    // Completes the output; throws ToolError when it could not be written.
    virtual void Finish() = 0;
    // Bytes taken so far.
    uint64_t bytesWritten() const { return bytesWritten_; }
    // Where in its output the first audio byte lands, when the output is a
    // file that says so at the open (its header's length); else 0. Writes
    // that start and end on whole pages of the file cost the system less.
    uint64_t dataOffset() const { return dataOffset_; }

protected:
    explicit PcmWriter(unsigned bits) : bits_(bits) {}
    uint64_t bytesWritten_ = 0;
    uint64_t dataOffset_ = 0;
    unsigned bits_;
};

// The most audio bytes a WAV file's 32-bit RIFF size can cover (data,
// pad byte and the 36 bytes of the rest of the header).
constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFULL - 36 - 1;
// The same for an AIFF stream's FORM size (46 bytes of chunks besides).
constexpr uint64_t kMaxAiffDataBytes = 0xFFFFFFFFULL - 46 - 1;

// A libsndfile writer on fd (which it then owns), for a file. 8-bit audio
// stays 8-bit: unsigned in WAV, W64, RF64 and raw, signed where the format
// has no unsigned samples; Vorbis and Opus take any. A WAV output that may
// hold more than kMaxWavDataBytes (mostDataBytes is the most it will be
// given) is written as RF64, which libsndfile turns back into WAV at the
// end when it stayed small enough; every other WAV output is a plain WAV
// file.
std::unique_ptr<PcmWriter> OpenSoundFileWriter(int fd, OutputType type, const PcmFormat &format,
                                               uint64_t mostDataBytes);

// A stream on fd (owned from then on) whose length is known beforehand:
// dataBytes. WAV (RF64 past kMaxWavDataBytes) and AIFF get a header that
// holds it; Finish pads a short stream with silence so that the header
// stays true, and throws if it had to. The other streamable types go
// through libsndfile. Throws ToolError for a type that cannot stream.
// What is written to fd is described as `what` in messages.
std::unique_ptr<PcmWriter> OpenStreamWriter(int fd, OutputType type, const PcmFormat &format, uint64_t dataBytes,
                                            const std::string &what);

}  // namespace wdftool

#endif
