// wdf-synth - writes the test and sample audio of this project: tones, a
// sweep and a short melody, synthesized, so that no recording is needed.
//
//   wdf-synth [--seconds S] [--rate R] [--channels 1|2] [--bits 8|16] OUT.wav
//
// Left (or mono): a chord of two tones under a slow tremolo, then a short
// melody of plucked notes. Right: a logarithmic sweep from 100 Hz to 8 kHz.
// The output is the same on every run.
#include <sndfile.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;

// Notes of the melody, in Hz, each an eighth of the second half.
constexpr double kMelody[] = {261.63, 329.63, 392.00, 523.25, 392.00, 329.63, 293.66, 261.63};

double LeftSample(double t, double seconds) {
    const double half = seconds / 2;
    if (t < half) {
        const double tremolo = 0.75 + 0.25 * std::sin(2 * kPi * 3.0 * t);
        return 0.35 * tremolo * (std::sin(2 * kPi * 440.0 * t) + 0.6 * std::sin(2 * kPi * 660.0 * t));
    }
    const double noteLength = half / 8;
    const double u = t - half;
    const auto note = static_cast<size_t>(std::min(7.0, u / noteLength));
    const double tn = u - static_cast<double>(note) * noteLength;
    const double f = kMelody[note];
    const double pluck = std::exp(-4.0 * tn / noteLength);
    return 0.6 * pluck * (std::sin(2 * kPi * f * tn) + 0.3 * std::sin(2 * kPi * 2 * f * tn));
}

double RightSample(double t, double seconds) {
    // Phase of a sweep whose frequency rises exponentially from f0 to f1.
    const double f0 = 100.0, f1 = 8000.0;
    const double k = std::log(f1 / f0) / seconds;
    const double phase = 2 * kPi * f0 * (std::exp(k * t) - 1) / k;
    const double fade = std::min(1.0, std::min(t, seconds - t) / 0.05);
    return 0.5 * fade * std::sin(phase);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Writes the synthesized sample audio of the wdf project", "wdf-synth"};
    double seconds = 3.0;
    int rate = 44100, channels = 2, bits = 16;
    std::string out;
    app.add_option("--seconds", seconds, "Length")->check(CLI::Range(0.0, 36000.0));
    app.add_option("--rate", rate, "Sampling rate")->check(CLI::Range(1000, 192000));
    app.add_option("--channels", channels, "1 or 2")->check(CLI::IsMember({1, 2}));
    app.add_option("--bits", bits, "8 or 16")->check(CLI::IsMember({8, 16}));
    app.add_option("output", out, "WAV file to write")->required();
    CLI11_PARSE(app, argc, argv);

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    SNDFILE *sf = sf_open(out.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) {
        std::fprintf(stderr, "wdf-synth: %s: %s\n", out.c_str(), sf_strerror(nullptr));
        return 2;
    }
    const auto frames = static_cast<sf_count_t>(std::llround(seconds * rate));
    constexpr sf_count_t kChunk = 65536;
    std::vector<short> buffer(static_cast<size_t>(kChunk * channels));
    for (sf_count_t at = 0; at < frames; at += kChunk) {
        const sf_count_t n = std::min(kChunk, frames - at);
        for (sf_count_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(at + i) / rate;
            const double left = LeftSample(t, seconds);
            const double right = channels == 2 ? RightSample(t, seconds) : 0.0;
            const double mono = channels == 1 ? 0.8 * left + 0.2 * RightSample(t, seconds) : left;
            auto quantize = [](double v) { return static_cast<short>(std::lrint(std::clamp(v, -1.0, 1.0) * 32767.0)); };
            if (channels == 2) {
                buffer[static_cast<size_t>(2 * i)] = quantize(left);
                buffer[static_cast<size_t>(2 * i + 1)] = quantize(right);
            } else {
                buffer[static_cast<size_t>(i)] = quantize(mono);
            }
        }
        if (sf_writef_short(sf, buffer.data(), n) != n) {
            std::fprintf(stderr, "wdf-synth: %s: %s\n", out.c_str(), sf_strerror(sf));
            sf_close(sf);
            return 2;
        }
    }
    if (sf_close(sf) != 0) return 2;
    return 0;
}
