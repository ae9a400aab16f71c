// Writers for decoded PCM: libsndfile for files, a plain WAV header and
// raw data for standard output (libsndfile cannot write WAV to a pipe, it
// seeks back to complete the header).
#include "pcm_output.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "tool_common.h"

namespace wdftool {

namespace {

struct TypeName {
    const char *ext;
    OutputType type;
};
constexpr TypeName kTypes[] = {{".wav", OutputType::Wav},   {".flac", OutputType::Flac}, {".aiff", OutputType::Aiff},
                               {".aif", OutputType::Aiff},  {".au", OutputType::Au},     {".raw", OutputType::Raw}};

int MajorFormat(OutputType type) {
    switch (type) {
    case OutputType::Wav: return SF_FORMAT_WAV;
    case OutputType::Flac: return SF_FORMAT_FLAC;
    case OutputType::Aiff: return SF_FORMAT_AIFF;
    case OutputType::Au: return SF_FORMAT_AU;
    case OutputType::Raw: return SF_FORMAT_RAW | SF_ENDIAN_LITTLE;
    }
    return 0;
}

int SubFormat(OutputType type, unsigned bits) {
    if (bits == 16) return SF_FORMAT_PCM_16;
    return (type == OutputType::Wav || type == OutputType::Raw) ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
}

class SoundFileWriter final : public PcmWriter {
public:
    SoundFileWriter(SNDFILE *sf, const PcmFormat &format) : sf_(sf), format_(format) {}
    ~SoundFileWriter() override {
        if (sf_ != nullptr) sf_close(sf_);
    }

    void Write(const uint8_t *pb, size_t n) override {
        // Whole frames only; a partial frame waits for the rest.
        const size_t frameBytes = format_.frameBytes();
        if (!carry_.empty()) {
            while (n > 0 && carry_.size() < frameBytes) {
                carry_.push_back(*pb++);
                --n;
            }
            if (carry_.size() < frameBytes) return;
            WriteFrames(carry_.data(), 1);
            carry_.clear();
        }
        const size_t frames = n / frameBytes;
        if (frames > 0) WriteFrames(pb, frames);
        carry_.assign(pb + frames * frameBytes, pb + n);
    }

    void Finish() override {
        SNDFILE *sf = sf_;
        sf_ = nullptr;
        const int err = sf_error(sf);
        const std::string message = err != 0 ? sf_strerror(sf) : "";
        if (sf_close(sf) != 0 || err != 0) {
            throw ToolError(kExitError, "cannot write the output: " + (message.empty() ? "close failed" : message));
        }
    }

private:
    void WriteFrames(const uint8_t *pb, size_t frames) {
        const size_t samples = frames * format_.channels;
        const short *ps = nullptr;
        if (format_.bits == 8) {
            scratch_.resize(samples);
            for (size_t k = 0; k < samples; ++k) scratch_[k] = static_cast<short>((pb[k] - 128) * 256);
            ps = scratch_.data();
        } else if constexpr (std::endian::native == std::endian::little) {
            ps = reinterpret_cast<const short *>(pb);  // the read path's buffer is 16-bit storage
        } else {
            scratch_.resize(samples);
            for (size_t k = 0; k < samples; ++k) scratch_[k] = static_cast<short>(WdfGetLe16(pb + 2 * k));
            ps = scratch_.data();
        }
        const sf_count_t done = sf_writef_short(sf_, ps, static_cast<sf_count_t>(frames));
        if (done != static_cast<sf_count_t>(frames)) {
            throw ToolError(kExitError, std::string("cannot write the output: ") + sf_strerror(sf_));
        }
        bytesWritten_ += frames * format_.frameBytes();
    }

    SNDFILE *sf_;
    PcmFormat format_;
    std::vector<uint8_t> carry_;
    std::vector<short> scratch_;
};

void WriteAll(int fd, const uint8_t *pb, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, pb, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) throw ToolError(kExitError, "standard output was closed before the audio ended");
            throw ToolError(kExitError, std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        pb += w;
        n -= static_cast<size_t>(w);
    }
}

class WavStreamWriter final : public PcmWriter {
public:
    WavStreamWriter(int fd, const PcmFormat &format, uint64_t dataBytes)
        : fd_(fd), format_(format), dataBytes_(dataBytes) {
        if (dataBytes <= kMaxWavDataBytes) {
            uint8_t header[44];
            const auto ulData = static_cast<uint32_t>(dataBytes);
            WdfPutFourcc(header, "RIFF");
            WdfPutLe32(header + 4, ulData + (ulData & 1) + 36);
            WdfPutFourcc(header + 8, "WAVE");
            PutFormatAndData(header + 12, 0xFFFFFFFFU);
            WdfPutLe32(header + 40, ulData);
            WriteAll(fd_, header, sizeof header);
            return;
        }
        // RF64: the 32-bit sizes say 0xFFFFFFFF, the "ds64" chunk holds the
        // true ones (RIFF size, data size, frames; no table).
        uint8_t header[80];
        WdfPutFourcc(header, "RF64");
        WdfPutLe32(header + 4, 0xFFFFFFFFU);
        WdfPutFourcc(header + 8, "WAVE");
        WdfPutFourcc(header + 12, "ds64");
        WdfPutLe32(header + 16, 28);
        PutLe64(header + 20, dataBytes + (dataBytes & 1) + sizeof header - 8);
        PutLe64(header + 28, dataBytes);
        PutLe64(header + 36, dataBytes / format.frameBytes());
        WdfPutLe32(header + 44, 0);
        PutFormatAndData(header + 48, 0xFFFFFFFFU);
        WriteAll(fd_, header, sizeof header);
    }

    void Write(const uint8_t *pb, size_t n) override {
        // Never more than the header announced.
        const uint64_t room = dataBytes_ - bytesWritten_;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
        WriteAll(fd_, pb, take);
        bytesWritten_ += take;
        overflow_ = overflow_ || take < n;
    }

    void Finish() override {
        const uint64_t missing = dataBytes_ - bytesWritten_;
        std::vector<uint8_t> silence(static_cast<size_t>(std::min<uint64_t>(missing + 1, 65536)),
                                     format_.bits == 8 ? uint8_t{0x80} : uint8_t{0});
        for (uint64_t left = missing; left > 0;) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(left, silence.size()));
            WriteAll(fd_, silence.data(), take);
            left -= take;
        }
        if (dataBytes_ & 1) WriteAll(fd_, silence.data(), 1);  // RIFF pad byte
        if (missing > 0 || overflow_) {
            throw ToolError(kExitError, "the stream's length differs from the announced " + std::to_string(dataBytes_) +
                                            " bytes; the WAV header was kept true by padding or cutting");
        }
    }

private:
    static void PutLe64(uint8_t *pb, uint64_t value) {
        WdfPutLe32(pb, static_cast<uint32_t>(value));
        WdfPutLe32(pb + 4, static_cast<uint32_t>(value >> 32));
    }
    // The 16-byte "fmt " chunk and the "data" chunk's header (32 bytes).
    void PutFormatAndData(uint8_t *pb, uint32_t ulDataSize) const {
        WdfPutFourcc(pb, "fmt ");
        WdfPutLe32(pb + 4, 16);
        WdfPutLe16(pb + 8, 1);
        WdfPutLe16(pb + 10, static_cast<uint16_t>(format_.channels));
        WdfPutLe32(pb + 12, format_.rate);
        WdfPutLe32(pb + 16, format_.rate * format_.frameBytes());
        WdfPutLe16(pb + 20, static_cast<uint16_t>(format_.frameBytes()));
        WdfPutLe16(pb + 22, static_cast<uint16_t>(format_.bits));
        WdfPutFourcc(pb + 24, "data");
        WdfPutLe32(pb + 28, ulDataSize);
    }

    int fd_;
    PcmFormat format_;
    uint64_t dataBytes_;
    bool overflow_ = false;
};

}  // namespace

bool OutputTypeFromExtension(std::string ext, OutputType *pType) {
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!ext.empty() && ext[0] != '.') ext.insert(ext.begin(), '.');
    for (const TypeName &t : kTypes) {
        if (ext == t.ext) {
            *pType = t.type;
            return true;
        }
    }
    return false;
}

const char *OutputExtension(OutputType type) {
    for (const TypeName &t : kTypes) {
        if (t.type == type) return t.ext;
    }
    return ".wav";
}

const char *OutputTypeList() { return "wav, flac, aiff (aif), au, raw"; }

std::unique_ptr<PcmWriter> OpenSoundFileWriter(int fd, OutputType type, const PcmFormat &format,
                                               uint64_t mostDataBytes) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.rate);
    info.channels = static_cast<int>(format.channels);
    // RF64 only when needed: libsndfile's RF64 files that it turns back
    // into WAV keep a "JUNK" chunk and an extensible "fmt ", unlike its WAV.
    const bool fRf64 = type == OutputType::Wav && mostDataBytes > kMaxWavDataBytes;
    info.format = (fRf64 ? SF_FORMAT_RF64 : MajorFormat(type)) | SubFormat(type, format.bits);
    if (!sf_format_check(&info)) {
        ::close(fd);
        throw ToolError(kExitError, std::string("the output format cannot hold ") + std::to_string(format.bits) +
                                        "-bit audio with " + std::to_string(format.channels) + " channels at " +
                                        std::to_string(format.rate) + " Hz");
    }
    SNDFILE *sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (sf == nullptr) {
        ::close(fd);
        throw ToolError(kExitError, std::string("cannot create the output: ") + sf_strerror(nullptr));
    }
    if (fRf64) sf_command(sf, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    return std::make_unique<SoundFileWriter>(sf, format);
}

std::unique_ptr<PcmWriter> OpenWavStreamWriter(int fd, const PcmFormat &format, uint64_t dataBytes) {
    return std::make_unique<WavStreamWriter>(fd, format, dataBytes);
}

}  // namespace wdftool
