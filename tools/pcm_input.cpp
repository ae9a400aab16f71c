#include "pcm_input.h"

#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "tool_common.h"

namespace wdftool {

namespace {

inline uint8_t EightFromSixteen(int s) {
    // Rounded to the nearest 8-bit step; exact for audio that was 8-bit.
    const int v = std::clamp((s + 128) >> 8, -128, 127);
    return static_cast<uint8_t>(v + 128);
}

inline int SixteenFromFloat(float f) { return std::clamp(static_cast<int>(std::lrint(f * 32768.0f)), -32768, 32767); }


inline void PutSample(uint8_t *&pb, int s16, unsigned bits) {
    if (bits == 8) {
        *pb++ = EightFromSixteen(s16);
    } else {
        const auto u = static_cast<uint16_t>(s16);
        *pb++ = static_cast<uint8_t>(u);
        *pb++ = static_cast<uint8_t>(u >> 8);
    }
}

// Reads up to n bytes of fd, fewer only at its end; -1 on an error.
ssize_t ReadFully(int fd, uint8_t *pb, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, pb + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFully(int fd, const uint8_t *pb, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, pb, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        pb += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// The start of the stream kept for libsndfile's looks back: it reads the
// first bytes to tell the format and reads them again.
constexpr size_t kReplayBytes = size_t{1} << 20;

}  // namespace

// Standard input that is a pipe. Its first bytes tell the format: FLAC
// and Ogg are read in order after a look at their start, which a reader
// that replays that start serves; the rest go to libsndfile as a pipe
// again (the bytes looked at first, then the rest, copied by a thread).
struct PcmSource::Pipe {
    std::vector<uint8_t> start;  // the first bytes of the stream, up to kReplayBytes
    bool fStartComplete = false; // start no longer grows
    int64_t consumed = 0;        // bytes taken from standard input
    int64_t position = 0;        // where libsndfile reads
    int fdFeed = -1;             // the pipe's reading end, for libsndfile
    std::thread copier;

    ~Pipe() {
        // libsndfile has closed the reading end: the copier's writes fail.
        if (copier.joinable()) copier.join();
    }

    int64_t Take(uint8_t *pb, int64_t n) {
        const ssize_t got = ReadFully(STDIN_FILENO, pb, static_cast<size_t>(n));
        if (got <= 0) return 0;
        if (!fStartComplete && start.size() + static_cast<size_t>(got) <= kReplayBytes) {
            start.insert(start.end(), pb, pb + got);
        } else {
            fStartComplete = true;
        }
        consumed += got;
        return got;
    }

    static sf_count_t Length(void *) { return std::numeric_limits<sf_count_t>::max() / 4; }
    static sf_count_t Tell(void *user) { return static_cast<Pipe *>(user)->position; }
    static sf_count_t WriteNothing(const void *, sf_count_t, void *) { return 0; }
    static sf_count_t Read(void *pv, sf_count_t n, void *user) {
        Pipe &p = *static_cast<Pipe *>(user);
        auto *pb = static_cast<uint8_t *>(pv);
        sf_count_t done = 0;
        if (p.position < static_cast<int64_t>(p.start.size())) {
            done = std::min<sf_count_t>(n, static_cast<sf_count_t>(p.start.size()) - p.position);
            std::memcpy(pb, p.start.data() + p.position, static_cast<size_t>(done));
            p.position += done;
        }
        // A look back further than the start kept cannot be served.
        if (done < n && p.position == p.consumed) {
            const int64_t got = p.Take(pb + done, n - done);
            done += got;
            p.position += got;
        }
        return done;
    }
    static sf_count_t Seek(sf_count_t offset, int whence, void *user) {
        Pipe &p = *static_cast<Pipe *>(user);
        const sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? p.position + offset : -1;
        if (target < 0) return -1;
        if (target <= static_cast<sf_count_t>(p.start.size()) || target == p.consumed) {
            p.position = target;
            return target;
        }
        if (target < p.consumed) return -1;
        // Forward: read and drop.
        uint8_t skip[65536];
        p.position = p.consumed;
        while (p.consumed < target) {
            const int64_t got = p.Take(skip, std::min<int64_t>(sizeof skip, target - p.consumed));
            if (got == 0) break;
        }
        p.position = p.consumed;
        return p.position;
    }
};

PcmSource::PcmSource(const std::string &path) {
    SF_INFO info{};
    struct stat st {};
    if (path == "-" && ::fstat(STDIN_FILENO, &st) == 0 && !S_ISREG(st.st_mode)) {
        fLengthKnown_ = false;
        pipe_ = std::make_unique<Pipe>();
        uint8_t magic[12] = {};
        const int64_t nMagic = pipe_->Take(magic, sizeof magic);
        if (nMagic == 0) throw ToolError(kExitError, "standard input is empty");
        if (nMagic >= 4 && std::memcmp(magic, "caff", 4) == 0) {
            throw ToolError(kExitError, "is a CAF file, which libsndfile cannot read from a pipe; give its name instead");
        }
        if (nMagic >= 4 && (std::memcmp(magic, "fLaC", 4) == 0 || std::memcmp(magic, "OggS", 4) == 0)) {
            static SF_VIRTUAL_IO io{Pipe::Length, Pipe::Seek, Pipe::Read, Pipe::WriteNothing, Pipe::Tell};
            sf_ = sf_open_virtual(&io, SFM_READ, &info, pipe_.get());
        } else {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) throw ToolError(kExitError, std::string("cannot make a pipe: ") + std::strerror(errno));
            const std::vector<uint8_t> first(magic, magic + nMagic);
            pipe_->copier = std::thread([first, fdWrite = fds[1]] {
                std::vector<uint8_t> buffer(1 << 16);
                bool fOk = WriteFully(fdWrite, first.data(), first.size());
                while (fOk) {
                    const ssize_t got = ReadFully(STDIN_FILENO, buffer.data(), buffer.size());
                    if (got <= 0) break;
                    fOk = WriteFully(fdWrite, buffer.data(), static_cast<size_t>(got));
                }
                ::close(fdWrite);
            });
            sf_ = sf_open_fd(fds[0], SFM_READ, &info, SF_TRUE);  // closed by libsndfile when it fails
        }
    } else if (path == "-") {
        sf_ = sf_open_fd(STDIN_FILENO, SFM_READ, &info, SF_FALSE);
    } else {
        sf_ = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (sf_ == nullptr) throw ToolError(kExitError, std::string("cannot be read as audio: ") + sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(sf_);
        sf_ = nullptr;
        throw ToolError(kExitError, "has no channels or no sampling rate");
    }
    channels_ = static_cast<unsigned>(info.channels);
    rate_ = static_cast<unsigned>(info.samplerate);
    frames_ = info.frames;
    format_ = info.format;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    fEightBit_ = sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_S8;
    fShortExact_ = fEightBit_ || sub == SF_FORMAT_PCM_16;
}

PcmSource::~PcmSource() {
    if (sf_ != nullptr) sf_close(sf_);
}

std::string PcmSource::formatName() const {
    SF_FORMAT_INFO major{};
    major.format = format_ & SF_FORMAT_TYPEMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
    SF_FORMAT_INFO sub{};
    sub.format = format_ & SF_FORMAT_SUBMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub);
    return std::string(major.name != nullptr ? major.name : "?") + ", " + (sub.name != nullptr ? sub.name : "?");
}

void PcmSource::CheckShortRead(size_t got, size_t wanted) {
    // A short read is the end of the audio, unless libsndfile saw an error.
    if (got < wanted && sf_error(sf_) != SF_ERR_NO_ERROR) {
        throw ToolError(kExitError, std::string("cannot be read to its end: ") + sf_strerror(sf_));
    }
}

size_t PcmSource::Read(uint8_t *pb, size_t maxFrames, unsigned outChannels, unsigned outBits) {
    const unsigned ch = channels_;
    const bool fMix = outChannels == 1 && ch > 1;
    const size_t samples = maxFrames * ch;
    size_t got = 0;
    if (fShortExact_ && !fMix && outBits == 16 && std::endian::native == std::endian::little) {
        // The common case: libsndfile's 16-bit samples are the output bytes.
        got = static_cast<size_t>(sf_readf_short(sf_, reinterpret_cast<short *>(pb), static_cast<sf_count_t>(maxFrames)));
        CheckShortRead(got, maxFrames);
        return got;
    }
    if (fShortExact_) {
        shorts_.resize(samples);
        got = static_cast<size_t>(sf_readf_short(sf_, shorts_.data(), static_cast<sf_count_t>(maxFrames)));
        CheckShortRead(got, maxFrames);
        const short *ps = shorts_.data();
        if (!fMix && outBits == 16) {
            for (size_t k = 0; k < got * ch; ++k) {
                const auto u = static_cast<uint16_t>(ps[k]);
                pb[2 * k] = static_cast<uint8_t>(u);
                pb[2 * k + 1] = static_cast<uint8_t>(u >> 8);
            }
            return got;
        }
        for (size_t f = 0; f < got; ++f, ps += ch) {
            if (fMix) {
                int sum = 0;
                for (unsigned c = 0; c < ch; ++c) sum += ps[c];
                const double mean = static_cast<double>(sum) / ch;
                PutSample(pb, static_cast<int>(std::lrint(mean)), outBits);
            } else {
                for (unsigned c = 0; c < ch; ++c) PutSample(pb, ps[c], outBits);
            }
        }
        return got;
    }
    floats_.resize(samples);
    got = static_cast<size_t>(sf_readf_float(sf_, floats_.data(), static_cast<sf_count_t>(maxFrames)));
    CheckShortRead(got, maxFrames);
    const float *pf = floats_.data();
    for (size_t f = 0; f < got; ++f, pf += ch) {
        auto emit = [&](float v) {
            if (outBits == 8) {
                // Through 16 bits, so that every source rounds alike.
                *pb++ = EightFromSixteen(SixteenFromFloat(v));
            } else {
                const auto u = static_cast<uint16_t>(SixteenFromFloat(v));
                *pb++ = static_cast<uint8_t>(u);
                *pb++ = static_cast<uint8_t>(u >> 8);
            }
        };
        if (fMix) {
            float sum = 0;
            for (unsigned c = 0; c < ch; ++c) sum += pf[c];
            emit(sum / static_cast<float>(ch));
        } else {
            for (unsigned c = 0; c < ch; ++c) emit(pf[c]);
        }
    }
    return got;
}

}  // namespace wdftool
