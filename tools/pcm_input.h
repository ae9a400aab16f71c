// pcm_input.h - reading a source audio file of any format libsndfile reads,
// converted to the PCM that a WDF file holds: one or two channels, unsigned
// 8-bit or signed 16-bit little-endian samples.
#ifndef WDF_TOOLS_PCM_INPUT_H
#define WDF_TOOLS_PCM_INPUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;

namespace wdftool {

class PcmSource {
public:
    // Throws ToolError (status 2) when libsndfile cannot read path. "-"
    // reads standard input: a file redirected to it as any file, a pipe as
    // libsndfile reads pipes, FLAC and Ogg (which libsndfile cannot read
    // from a pipe) through a reader that replays the start of the stream.
    explicit PcmSource(const std::string &path);
    ~PcmSource();
    PcmSource(const PcmSource &) = delete;
    PcmSource &operator=(const PcmSource &) = delete;

    unsigned channels() const { return channels_; }
    unsigned rate() const { return rate_; }
    int64_t frames() const { return frames_; }
    // False for a pipe, whose header's length is not to be trusted.
    bool fLengthKnown() const { return fLengthKnown_; }
    bool fEightBit() const { return fEightBit_; }  // 8-bit PCM, signed or unsigned
    std::string formatName() const;

    // Reads up to maxFrames frames as outChannels (1: the source's channels
    // mixed down; otherwise the source's own count) of outBits samples into
    // pb (aligned for 16-bit samples). Returns the frames read; 0 at the end.
    size_t Read(uint8_t *pb, size_t maxFrames, unsigned outChannels, unsigned outBits);

private:
    void CheckShortRead(size_t got, size_t wanted);

    struct Pipe;
    std::unique_ptr<Pipe> pipe_;  // standard input, when it is not a file
    sf_private_tag *sf_ = nullptr;
    bool fLengthKnown_ = true;
    unsigned channels_ = 0;
    unsigned rate_ = 0;
    int64_t frames_ = 0;
    int format_ = 0;
    bool fEightBit_ = false;
    bool fShortExact_ = false;  // reading as 16-bit loses nothing
    std::vector<short> shorts_;
    std::vector<float> floats_;
};

}  // namespace wdftool

#endif
