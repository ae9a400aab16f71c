// Writers for decoded PCM: libsndfile for files and for the streams it can
// write to a pipe; a header of the tool's own, holding the length learnt
// beforehand, for WAV and AIFF streams (libsndfile completes those headers
// by seeking back, which a pipe cannot do).
#include "pcm_output.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "tool_common.h"
#include "writer_thread.h"

namespace wdftool {

namespace {

// One row drives everything that depends on the type: name lookup, the extension given,
// libsndfile's format word and the way it is streamed. OutputTypeList's text is separate and has
// to be kept in step by hand.
struct TypeInfo {
    OutputType type;
    const char *name;
    const char *extensions[2];  // the first is the one the tool gives
    int major;
    int sub8, sub16;            // subformats; equal for the lossy ones
    StreamKind stream;
};
// Ogg and Opus share the container SF_FORMAT_OGG, so only the subformat and the extension tell
// them apart. The first row doubles as InfoOf's fallback, so moving it changes that.
constexpr TypeInfo kTypes[] = {
    {OutputType::Wav, "wav", {".wav", nullptr}, SF_FORMAT_WAV, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, StreamKind::TrueLength},
    {OutputType::Flac, "flac", {".flac", nullptr}, SF_FORMAT_FLAC, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_16, StreamKind::Libsndfile},
    {OutputType::Aiff, "aiff", {".aiff", ".aif"}, SF_FORMAT_AIFF, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_16, StreamKind::TrueLength},
    {OutputType::Au, "au", {".au", nullptr}, SF_FORMAT_AU, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_16, StreamKind::Libsndfile},
    {OutputType::Raw, "raw", {".raw", nullptr}, SF_FORMAT_RAW | SF_ENDIAN_LITTLE, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16,
     StreamKind::Libsndfile},
    {OutputType::Ogg, "ogg", {".ogg", ".oga"}, SF_FORMAT_OGG, SF_FORMAT_VORBIS, SF_FORMAT_VORBIS, StreamKind::Libsndfile},
    {OutputType::Opus, "opus", {".opus", nullptr}, SF_FORMAT_OGG, SF_FORMAT_OPUS, SF_FORMAT_OPUS, StreamKind::Libsndfile},
    {OutputType::Caf, "caf", {".caf", nullptr}, SF_FORMAT_CAF, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_16, StreamKind::None},
    {OutputType::W64, "w64", {".w64", nullptr}, SF_FORMAT_W64, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, StreamKind::None},
    {OutputType::Rf64, "rf64", {".rf64", nullptr}, SF_FORMAT_RF64, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, StreamKind::None},
};

// The rates libsndfile's Opus encoder takes; there is no resampler here.
constexpr unsigned kOpusRates[] = {8000, 12000, 16000, 24000, 48000};

const TypeInfo &InfoOf(OutputType type) {
    for (const TypeInfo &t : kTypes) {
        if (t.type == type) return t;
    }
    // Reached only for a value that has no row; the reference must refer to something, and the WAV
    // row serves.
    return kTypes[0];
}

// Only 8 selects sub8; every other width falls to sub16. FLAC at 8 bits gives SF_FORMAT_FLAC |
// SF_FORMAT_PCM_S8.
int SfFormat(OutputType type, unsigned bits) {
    const TypeInfo &t = InfoOf(type);
    return t.major | (bits == 8 ? t.sub8 : t.sub16);
}

// Why libsndfile failed: the system's words for a failed system call. Some
// of its writers (FLAC) report a failed write in words of their own; a
// full disk, a file size limit or a closed pipe is then told by errno,
// which the caller cleared before the call.
std::string SoundFileError(SNDFILE *sf) {
    // A null sf is allowed: libsndfile then describes the last failure that left no handle, such
    // as a failed open.
    std::string text = sf_strerror(sf);
    static const char kSystem[] = "System error : ";
    if (text.rfind(kSystem, 0) == 0) {
        // sizeof counts the terminating zero, hence the - 1: exactly the 15 characters of the
        // prefix go, and the system's own words remain.
        text.erase(0, sizeof kSystem - 1);
    } else if (errno == ENOSPC || errno == EFBIG || errno == EPIPE || errno == EIO || errno == EDQUOT) {
        text = std::strerror(errno);
    }
    while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
    return text;
}

// Turns a byte stream cut at any point into whole frames of shorts, the one sample type handed to
// libsndfile, which converts them to the file's subformat. It owns sf_ until Finish takes it.
class SoundFileWriter final : public PcmWriter {
public:
    // fd is libsndfile's, after the open has written the header.
    SoundFileWriter(SNDFILE *sf, int fd, const PcmFormat &format) : PcmWriter(format.bits), sf_(sf), format_(format) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);  // fails on a pipe: 0
        dataOffset_ = at > 0 ? static_cast<uint64_t>(at) : 0;
    }
    // Closes only a writer dropped before Finish, which leaves sf_ null. The result is ignored, as
    // a destructor has no good way to report it.
    ~SoundFileWriter() override {
        if (sf_ != nullptr) sf_close(sf_);
    }

    void Write(const uint8_t *pb, size_t n) override {
        // Whole frames only; a partial frame waits for the rest.
        const size_t frameBytes = format_.frameBytes();
        // With 4-byte frames, a Write of 6 bytes writes one frame and carries 2. A following Write
        // of 5 spends 2 completing the carried frame, has no whole frame left in the other 3, and
        // carries those.
        if (!carry_.empty()) {
            while (n > 0 && carry_.size() < frameBytes) {
                carry_.push_back(*pb++);
                --n;
            }
            // The input ran out before the frame was full; what has been gathered stays for the
            // next call.
            if (carry_.size() < frameBytes) return;
            WriteFrames(carry_.data(), 1);
            carry_.clear();
        }
        const size_t frames = n / frameBytes;
        if (frames > 0) WriteFrames(pb, frames);
        // Keeps fewer than frameBytes bytes, or empties carry_ when the input ended on a frame
        // boundary.
        carry_.assign(pb + frames * frameBytes, pb + n);
    }

    void Finish() override {
        SNDFILE *sf = sf_;
        // Cleared before anything can throw, so that the destructor does not close the handle a
        // second time.
        sf_ = nullptr;
        // The error and its text must be fetched now: sf_close frees the handle they are kept in.
        const int err = sf_error(sf);
        const std::string message = err != 0 ? SoundFileError(sf) : "";
        // From here errno can only speak for sf_close, which is what SoundFileError(nullptr) reads
        // it for.
        errno = 0;
        // sf_close stands first in the condition so that it runs even when an earlier error is
        // already known; that earlier message is preferred as being nearer the cause.
        if (sf_close(sf) != 0 || err != 0) {
            throw ToolError(kExitError, "cannot write the output: " + (message.empty() ? SoundFileError(nullptr) : message));
        }
    }

private:
    void WriteFrames(const uint8_t *pb, size_t frames) {
        const size_t samples = frames * format_.channels;
        const short *ps = nullptr;
        if (format_.bits == 8) {
            scratch_.resize(samples);
            // Centres the unsigned sample on zero and moves it to the high byte: 0 becomes -32768,
            // 128 becomes 0 and 255 becomes 32512. An 8-bit subformat takes the high byte back, so
            // nothing is lost.
            for (size_t k = 0; k < samples; ++k) scratch_[k] = static_cast<short>((pb[k] - 128) * 256);
            ps = scratch_.data();
        } else if (std::endian::native == std::endian::little &&
                   reinterpret_cast<uintptr_t>(pb) % alignof(short) == 0) {
            // No copy is needed when the bytes already are native shorts. Alignment is not a
            // given: in 16-bit mono, completing a carried byte moves pb on by one, to an odd
            // address if it was even.
            ps = reinterpret_cast<const short *>(pb);
        } else {
            scratch_.resize(samples);
            for (size_t k = 0; k < samples; ++k) scratch_[k] = static_cast<short>(WdfGetLe16(pb + 2 * k));
            ps = scratch_.data();
        }
        // SoundFileError trusts errno, so a value left by some earlier call must not be taken for
        // this write's failure.
        errno = 0;
        const sf_count_t done = sf_writef_short(sf_, ps, static_cast<sf_count_t>(frames));
        if (done != static_cast<sf_count_t>(frames)) {
            throw ToolError(kExitError, "cannot write the output: " + SoundFileError(sf_));
        }
        // Counts PCM bytes taken in, not bytes in the file, which differ for compressed types.
        // Bytes still in carry_ are not included.
        bytesWritten_ += frames * format_.frameBytes();
    }

    SNDFILE *sf_;
    PcmFormat format_;
    // The start of an unfinished frame, always shorter than one frame between calls.
    std::vector<uint8_t> carry_;
    std::vector<short> scratch_;
};

void PutLe64(uint8_t *pb, uint64_t value) {
    WdfPutLe32(pb, static_cast<uint32_t>(value));
    WdfPutLe32(pb + 4, static_cast<uint32_t>(value >> 32));
}

void PutBe16(uint8_t *pb, uint16_t value) {
    pb[0] = static_cast<uint8_t>(value >> 8);
    pb[1] = static_cast<uint8_t>(value);
}

void PutBe32(uint8_t *pb, uint32_t value) {
    PutBe16(pb, static_cast<uint16_t>(value >> 16));
    PutBe16(pb + 2, static_cast<uint16_t>(value));
}

// An integer rate as the 80-bit extended float of AIFF's COMM chunk.
void PutExtended(uint8_t *pb, uint32_t rate) {
    std::memset(pb, 0, 10);
    // Zero has no leading one bit: top would be -1 and the shift below 64, which is undefined. Ten
    // zero bytes are the format's zero.
    if (rate == 0) return;
    // The position of the highest set bit is the exponent. For 44100 it is 15, so the biased
    // exponent is 16398 (0x400E) and the mantissa starts with 0xAC44.
    const int top = 31 - std::countl_zero(rate);
    PutBe16(pb, static_cast<uint16_t>(16383 + top));
    // This format stores the leading one explicitly, so it is shifted up to bit 63 and not
    // dropped.
    const uint64_t mantissa = uint64_t{rate} << (63 - top);
    PutBe32(pb + 2, static_cast<uint32_t>(mantissa >> 32));
    PutBe32(pb + 6, static_cast<uint32_t>(mantissa));
}

// A stream with the tool's own header, whose length was learnt beforehand.
class TrueLengthStreamWriter final : public PcmWriter {
public:
    TrueLengthStreamWriter(int fd, OutputType type, const PcmFormat &format, uint64_t dataBytes, std::string what)
        : PcmWriter(format.bits), fd_(fd), fAiff_(type == OutputType::Aiff), format_(format), dataBytes_(dataBytes),
          what_(std::move(what)) {
        // The header goes out during construction, ahead of any Write, and relies on fd_, format_,
        // dataBytes_ and what_ being set already.
        if (fAiff_) {
            PutAiffHeader();
        } else {
            PutWavHeader();
        }
        dataOffset_ = headerBytes_;
    }
    ~TrueLengthStreamWriter() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void Write(const uint8_t *pb, size_t n) override {
        // Never more than the header announced.
        const uint64_t room = dataBytes_ - bytesWritten_;
        // bytesWritten_ never passes dataBytes_, so room cannot wrap. With 100 bytes announced and
        // 96 written, a Write of 10 sends 4 and drops 6.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
        if (fAiff_) {
            // Big-endian signed samples: 8-bit flips the sign bit, 16-bit
            // swaps the bytes of every sample (a sample never straddles
            // two writes: the read path hands out whole 4-byte words).
            scratch_.assign(pb, pb + take);
            if (format_.bits == 8) {
                for (uint8_t &b : scratch_) b ^= 0x80;
            } else {
                for (size_t k = 0; k + 1 < take; k += 2) std::swap(scratch_[k], scratch_[k + 1]);
            }
            WriteAll(scratch_.data(), take);
        } else {
            WriteAll(pb, take);
        }
        bytesWritten_ += take;
        // The cut is only remembered here; Finish reports it once the stream is complete.
        fOverflow_ = fOverflow_ || take < n;
    }

    void Finish() override {
        // Taken before the padding, which brings bytesWritten_ up to dataBytes_ and would hide the
        // shortfall from the check at the end.
        const uint64_t missing = dataBytes_ - bytesWritten_;
        // Goes through Write, so for AIFF the silence is converted like any other audio: 8-bit
        // 0x80 becomes 0.
        if (missing > 0) WriteSilence(missing);
        if (dataBytes_ & 1) {
            const uint8_t pad = 0;
            // Sent by WriteAll directly: Write has no room left by now and would drop it.
            WriteAll(&pad, 1);  // the chunk's pad byte
        }
        const int fd = fd_;
        fd_ = -1;
        // Linux has released the descriptor even when close reports EINTR, so that is not a
        // failure, and trying again could close a descriptor opened since by another thread.
        if (::close(fd) != 0 && errno != EINTR) {
            throw ToolError(kExitError, "cannot write " + what_ + ": " + std::strerror(errno));
        }
        // Thrown last, so the reader at the other end already has a well-formed stream when the
        // caller learns of the mismatch.
        if (missing > 0 || fOverflow_) {
            throw ToolError(kExitError, "the stream's length differs from the announced " + std::to_string(dataBytes_) +
                                            " bytes; its header was kept true by padding or cutting");
        }
    }

private:
    void WriteAll(const uint8_t *pb, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, pb, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                // Seen only where SIGPIPE is ignored or handled; by default that signal ends the
                // process before write returns.
                if (errno == EPIPE) throw ToolError(kExitError, what_ + " was closed before the audio ended");
                throw ToolError(kExitError, "cannot write " + what_ + ": " + std::strerror(errno));
            }
            pb += w;
            n -= static_cast<size_t>(w);
        }
    }

    void PutWavHeader() {
        if (dataBytes_ <= kMaxWavDataBytes) {
            uint8_t header[44];
            const auto ulData = static_cast<uint32_t>(dataBytes_);
            WdfPutFourcc(header, "RIFF");
            // The RIFF size leaves out its own first 8 bytes but counts the pad byte: 5 bytes of
            // audio give 5 + 1 + 36 = 42, for a stream of 50.
            WdfPutLe32(header + 4, ulData + (ulData & 1) + 36);
            WdfPutFourcc(header + 8, "WAVE");
            PutWavFormatAndData(header + 12, ulData);
            WriteAll(header, sizeof header);
            headerBytes_ = sizeof header;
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
        PutLe64(header + 20, dataBytes_ + (dataBytes_ & 1) + sizeof header - 8);
        PutLe64(header + 28, dataBytes_);
        PutLe64(header + 36, dataBytes_ / format_.frameBytes());
        WdfPutLe32(header + 44, 0);
        PutWavFormatAndData(header + 48, 0xFFFFFFFFU);
        WriteAll(header, sizeof header);
        headerBytes_ = sizeof header;
    }

    // The 16-byte "fmt " chunk and the "data" chunk's header (32 bytes).
    void PutWavFormatAndData(uint8_t *pb, uint32_t ulDataSize) const {
        WdfPutFourcc(pb, "fmt ");
        WdfPutLe32(pb + 4, 16);
        WdfPutLe16(pb + 8, 1);
        WdfPutLe16(pb + 10, static_cast<uint16_t>(format_.channels));
        WdfPutLe32(pb + 12, format_.rate);
        // Bytes per second: 44100 Hz in 16-bit stereo gives 44100 * 4 = 176400.
        WdfPutLe32(pb + 16, format_.rate * format_.frameBytes());
        WdfPutLe16(pb + 20, static_cast<uint16_t>(format_.frameBytes()));
        WdfPutLe16(pb + 22, static_cast<uint16_t>(format_.bits));
        WdfPutFourcc(pb + 24, "data");
        WdfPutLe32(pb + 28, ulDataSize);
    }

    // "FORM" of type "AIFF": a COMM chunk and the SSND chunk of the audio.
    void PutAiffHeader() {
        uint8_t header[54];
        // The narrowing loses nothing because OpenStreamWriter refuses lengths over
        // kMaxAiffDataBytes before this object is made.
        const auto ulData = static_cast<uint32_t>(dataBytes_);
        WdfPutFourcc(header, "FORM");
        // 46 is the 54-byte header less the 8 bytes of "FORM" and this size. The pad byte counts
        // here but not in the SSND size below.
        PutBe32(header + 4, 46 + ulData + (ulData & 1));
        WdfPutFourcc(header + 8, "AIFF");
        WdfPutFourcc(header + 12, "COMM");
        PutBe32(header + 16, 18);
        PutBe16(header + 20, static_cast<uint16_t>(format_.channels));
        PutBe32(header + 22, static_cast<uint32_t>(dataBytes_ / format_.frameBytes()));
        PutBe16(header + 26, static_cast<uint16_t>(format_.bits));
        PutExtended(header + 28, format_.rate);
        WdfPutFourcc(header + 38, "SSND");
        // The 8 covers the offset and block size fields, which belong to the chunk's content.
        PutBe32(header + 42, 8 + ulData);
        PutBe32(header + 46, 0);  // offset
        PutBe32(header + 50, 0);  // block size
        WriteAll(header, sizeof header);
        headerBytes_ = sizeof header;
    }

    int fd_;
    bool fAiff_;
    PcmFormat format_;
    uint64_t dataBytes_;
    std::string what_;
    bool fOverflow_ = false;
    uint64_t headerBytes_ = 0;
    std::vector<uint8_t> scratch_;
};

// Takes over fd on every path: closed here when the format is refused, by libsndfile when the open
// fails, and with the returned handle otherwise.
SNDFILE *OpenSoundFile(int fd, int sfFormat, const PcmFormat &format) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.rate);
    info.channels = static_cast<int>(format.channels);
    info.format = sfFormat;
    if (!sf_format_check(&info)) {
        ::close(fd);
        throw ToolError(kExitError, std::string("the output format cannot hold ") + std::to_string(format.bits) +
                                        "-bit audio with " + std::to_string(format.channels) + " channels at " +
                                        std::to_string(format.rate) + " Hz");
    }
    // libsndfile closes fd itself when it fails.
    errno = 0;
    SNDFILE *sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (sf == nullptr) {
        throw ToolError(kExitError, "cannot create the output: " + SoundFileError(nullptr));
    }
    return sf;
}

}  // namespace

void PcmWriter::WriteSilence(uint64_t n) {
    static const std::vector<uint8_t> kZero(65536, 0);
    static const std::vector<uint8_t> kMid(65536, 0x80);
    // Unsigned 8-bit audio rests at its midpoint, 0x80; zeros would be full negative swing.
    const std::vector<uint8_t> &silence = bits_ == 8 ? kMid : kZero;
    while (n > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, silence.size()));
        // The virtual Write keeps each writer's counting and conversion in play. 150000 bytes go
        // as 65536, 65536 and 18928.
        Write(silence.data(), take);
        n -= take;
    }
}

bool OutputTypeFromName(std::string name, OutputType *pType) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The table holds dotted extensions, so "WAV" and ".wav" both end up as ".wav". An empty name
    // stays empty and matches nothing.
    if (!name.empty() && name[0] != '.') name.insert(name.begin(), '.');
    for (const TypeInfo &t : kTypes) {
        for (const char *ext : t.extensions) {
            if (ext != nullptr && name == ext) {
                *pType = t.type;
                return true;
            }
        }
    }
    // *pType is left as it was.
    return false;
}

const char *OutputExtension(OutputType type) { return InfoOf(type).extensions[0]; }
const char *OutputTypeName(OutputType type) { return InfoOf(type).name; }
StreamKind StreamKindOf(OutputType type) { return InfoOf(type).stream; }

const char *OutputTypeList() { return "wav, flac, aiff (aif), au, raw, ogg (oga), opus, caf, w64, rf64"; }

std::string WhyTypeCannotHold(OutputType type, const PcmFormat &format) {
    // Tested ahead of libsndfile's general check so that the message can list the rates that would
    // work.
    if (type == OutputType::Opus && std::find(std::begin(kOpusRates), std::end(kOpusRates), format.rate) == std::end(kOpusRates)) {
        return "Opus takes 8000, 12000, 16000, 24000 or 48000 Hz only, and the audio is " + std::to_string(format.rate) +
               " Hz (wdf does not resample: choose another type, or resample the decoded audio)";
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.rate);
    info.channels = static_cast<int>(format.channels);
    info.format = SfFormat(type, format.bits);
    if (!sf_format_check(&info)) {
        return std::string("libsndfile cannot write ") + OutputTypeName(type) + " of " + std::to_string(format.bits) +
               "-bit audio with " + std::to_string(format.channels) + " channel(s) at " + std::to_string(format.rate) +
               " Hz";
    }
    return "";
}

std::unique_ptr<PcmWriter> OpenSoundFileWriter(int fd, OutputType type, const PcmFormat &format,
                                               uint64_t mostDataBytes) {
    // RF64 only when needed: libsndfile's RF64 files that it turns back
    // into WAV keep a "JUNK" chunk and an extensible "fmt ", unlike its WAV.
    const bool fRf64 = type == OutputType::Wav && mostDataBytes > kMaxWavDataBytes;
    const int sfFormat = fRf64 ? SfFormat(OutputType::Rf64, format.bits) : SfFormat(type, format.bits);
    // Everything is captured by value, so the opening does not depend on this call's arguments
    // still being alive when it runs.
    return OpenOnWriterThread(format.bits, [fd, sfFormat, format, fRf64]() -> std::unique_ptr<PcmWriter> {
        SNDFILE *sf = OpenSoundFile(fd, sfFormat, format);
        // Has to be set before the first audio is written. On closing, libsndfile then rewrites
        // the header as plain WAV if the file turned out small enough, mostDataBytes being only an
        // upper bound.
        if (fRf64) sf_command(sf, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        return std::make_unique<SoundFileWriter>(sf, fd, format);
    });
}

std::unique_ptr<PcmWriter> OpenStreamWriter(int fd, OutputType type, const PcmFormat &format, uint64_t dataBytes,
                                            const std::string &what) {
    switch (StreamKindOf(type)) {
    case StreamKind::TrueLength:
        // AIFF sizes are 32-bit with no counterpart to RF64, so an overlong stream is refused
        // before a header goes out.
        if (type == OutputType::Aiff && dataBytes > kMaxAiffDataBytes) {
            ::close(fd);
            throw ToolError(kExitError, "an AIFF stream holds at most " + std::to_string(kMaxAiffDataBytes) +
                                            " bytes of audio, and this one would hold " + std::to_string(dataBytes) +
                                            " (wav streams as RF64 past 4 GiB)");
        }
        return OpenOnWriterThread(format.bits, [fd, type, format, dataBytes, what]() -> std::unique_ptr<PcmWriter> {
            return std::make_unique<TrueLengthStreamWriter>(fd, type, format, dataBytes, what);
        });
    case StreamKind::Libsndfile:
        // dataBytes plays no part here: libsndfile writes these headers without being told the
        // length.
        return OpenOnWriterThread(format.bits, [fd, type, format]() -> std::unique_ptr<PcmWriter> {
            return std::make_unique<SoundFileWriter>(OpenSoundFile(fd, SfFormat(type, format.bits), format), fd, format);
        });
    case StreamKind::None:
        break;
    }
    ::close(fd);
    throw ToolError(kExitError, std::string(OutputTypeName(type)) + " cannot be streamed (its header is completed by seeking back)");
}

}  // namespace wdftool
