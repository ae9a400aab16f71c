#include "pcm_input.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>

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

}  // namespace

PcmSource::PcmSource(const std::string &path) {
    SF_INFO info{};
    sf_ = sf_open(path.c_str(), SFM_READ, &info);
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
