// Quality and speed of the encoder levels on real music: for each level,
// the SNR of the decoded stream against the source and the encode speed as
// a multiple of real time (audio seconds per CPU second, one thread).
//
// Material: the tracks of a directory of OGG files (default: Debian's
// drascula-music package), in track order, joined and cut to the first 10
// minutes (44.1 kHz 16-bit stereo), and a 22.05 kHz mono mix of the same
// (channels averaged, then halved in rate through a 65-tap windowed-sinc
// low-pass). Every level encodes the same material in blocks of
// WDF_BENCH_BLOCK bytes (default 4096) with WdfEncodeBlockAtLevel; the
// standard decoder WdfDecodeBlock decodes the blocks of the last
// iteration for the SNR, 10 log10(sum s^2 / sum (s - decoded)^2) over all
// samples the blocks cover.
//
//   WDF_MUSIC_DIR=/usr/share/scummvm/drascula/audio bench_search
//
// bench/quality.sh installs the package when it is missing, runs this and
// prints the table.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec.h"
#include "memory_block.h"
#include "search_encoder.h"
#include "wdf_builders.h"

namespace {

constexpr double kMaterialSeconds = 600.0;
constexpr int kSourceRate = 44100;

struct Material {
    std::vector<int16_t> samples;  // interleaved
    USHORT usChannels = 0;
    ULONG ulRate = 0;
    std::string error;
};

// Numbers in a file name (track10 after track9).
bool TrackOrder(const std::filesystem::path &a, const std::filesystem::path &b) {
    auto number = [](const std::filesystem::path &p) {
        const std::string name = p.stem().string();
        size_t i = name.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
        return i < name.size() ? std::stol(name.substr(i)) : -1L;
    };
    const long na = number(a);
    const long nb = number(b);
    return na != nb ? na < nb : a < b;
}

Material LoadStereo() {
    Material m;
    const char *dir = std::getenv("WDF_MUSIC_DIR");
    const std::filesystem::path root = dir != nullptr ? dir : "/usr/share/scummvm/drascula/audio";
    std::vector<std::filesystem::path> tracks;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(root, ec)) {
        if (entry.path().extension() == ".ogg") tracks.push_back(entry.path());
    }
    std::sort(tracks.begin(), tracks.end(), TrackOrder);
    if (tracks.empty()) {
        m.error = "no .ogg tracks in " + root.string() + " (install drascula-music or set WDF_MUSIC_DIR)";
        return m;
    }
    const auto wanted = static_cast<size_t>(kMaterialSeconds * kSourceRate) * 2;
    std::vector<short> buffer(2 * 4096);
    for (const auto &track : tracks) {
        if (m.samples.size() >= wanted) break;
        SF_INFO info{};
        SNDFILE *file = sf_open(track.c_str(), SFM_READ, &info);
        if (file == nullptr) continue;
        if (info.channels != 2 || info.samplerate != kSourceRate) {
            sf_close(file);
            continue;
        }
        sf_count_t frames;
        while (m.samples.size() < wanted && (frames = sf_readf_short(file, buffer.data(), 4096)) > 0) {
            const size_t take = std::min(static_cast<size_t>(frames) * 2, wanted - m.samples.size());
            m.samples.insert(m.samples.end(), buffer.begin(), buffer.begin() + static_cast<long>(take));
        }
        sf_close(file);
    }
    m.usChannels = 2;
    m.ulRate = kSourceRate;
    if (m.samples.size() < wanted) m.error = "tracks hold less than 10 minutes of 44.1 kHz stereo";
    return m;
}

Material MonoHalfRate(const Material &stereo) {
    Material m;
    m.usChannels = 1;
    m.ulRate = stereo.ulRate / 2;
    m.error = stereo.error;
    const size_t frames = stereo.samples.size() / 2;
    std::vector<double> mix(frames);
    for (size_t i = 0; i < frames; ++i) mix[i] = 0.5 * (stereo.samples[2 * i] + stereo.samples[2 * i + 1]);
    // Half-band low-pass, Blackman-windowed sinc, unity gain at DC.
    constexpr int kHalf = 32;
    double taps[2 * kHalf + 1];
    double sum = 0;
    for (int k = -kHalf; k <= kHalf; ++k) {
        const double x = 0.5 * k;
        const double sinc = k == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        const double window = 0.42 + 0.5 * std::cos(M_PI * k / (kHalf + 1)) + 0.08 * std::cos(2 * M_PI * k / (kHalf + 1));
        taps[k + kHalf] = sinc * window;
        sum += taps[k + kHalf];
    }
    for (double &t : taps) t /= sum;
    m.samples.resize(frames / 2);
    for (size_t j = 0; j < frames / 2; ++j) {
        double acc = 0;
        const auto centre = static_cast<long>(2 * j);
        for (int k = -kHalf; k <= kHalf; ++k) {
            const long i = centre + k;
            if (i >= 0 && i < static_cast<long>(frames)) acc += taps[k + kHalf] * mix[static_cast<size_t>(i)];
        }
        m.samples[j] = static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    return m;
}

const Material &Stereo() {
    static const Material material = LoadStereo();
    return material;
}

const Material &Mono() {
    static const Material material = MonoHalfRate(Stereo());
    return material;
}

ULONG BlockBytes() {
    const char *text = std::getenv("WDF_BENCH_BLOCK");
    const long value = text != nullptr ? std::atol(text) : 4096;
    return static_cast<ULONG>(std::max(16L, value));
}

MMAUDIOHEADER StreamHeader(const Material &m) { return wdftest::StreamHeader(m.usChannels, 16, m.ulRate); }

struct Quality {
    double dSnr = 0;
    double dPeak = 0;
    bool fOk = true;
};

// Decodes the blocks with the standard decoder and compares them with the
// PCM they cover.
Quality Measure(const std::vector<std::vector<BYTE>> &blocks, const Material &m, ULONG ulBlock) {
    Quality q;
    MMAUDIOHEADER header = StreamHeader(m);
    MMAUDIOHEADER outHeader{};
    double signal = 0;
    double noise = 0;
    size_t position = 0;
    for (const auto &block : blocks) {
        std::vector<BYTE> copy(block);
        CodecBuffer in{copy.data(), static_cast<ULONG>(copy.size() - 16), &header};
        CodecBuffer out{nullptr, 0, &outHeader};
        if (WdfDecodeBlock(&out, &in) != WDF_CODEC_OK) {
            q.fOk = false;
            return q;
        }
        const size_t count = out.ulLength / 2;
        for (size_t i = 0; i < count; ++i) {
            const double s = m.samples[position + i];
            const double d = static_cast<int16_t>(static_cast<uint16_t>(out.pData[2 * i] | (out.pData[2 * i + 1] << 8)));
            signal += s * s;
            noise += (s - d) * (s - d);
            q.dPeak = std::max(q.dPeak, std::fabs(s - d));
        }
        WdfFreeBlock(out.pData);
        position += ulBlock / 2;
    }
    q.dSnr = noise > 0 ? 10.0 * std::log10(signal / noise) : INFINITY;
    return q;
}

std::string Describe(ULONG ulLevel) {
    if (ulLevel == 0) return "standard";
    if (ulLevel == 1) return "three moves, look-ahead 1";
    return "beam " + std::to_string(WDF_SEARCH_BEAM_WIDTH) + ", look-ahead " +
           std::to_string(WdfSearchLookahead(std::min(ulLevel, WDF_ENCODER_MAX_LEVEL)));
}

void EncodeLevel(benchmark::State &state, const Material &(*material)()) {
    const Material &m = material();
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    const auto ulLevel = static_cast<ULONG>(state.range(0));
    const ULONG ulBlock = BlockBytes() / 16 * 16;
    MMAUDIOHEADER header = StreamHeader(m);
    MMAUDIOHEADER outHeader{};
    const auto *pcm = reinterpret_cast<const BYTE *>(m.samples.data());
    const size_t bytes = m.samples.size() * 2 / ulBlock * ulBlock;
    std::vector<std::vector<BYTE>> blocks;
    for (auto _ : state) {
        blocks.clear();
        for (size_t offset = 0; offset < bytes; offset += ulBlock) {
            CodecBuffer in{const_cast<BYTE *>(pcm + offset), ulBlock, &header};
            CodecBuffer out{nullptr, 0, &outHeader};
            if (WdfEncodeBlockAtLevel(&out, &in, ulLevel) != WDF_CODEC_OK) {
                state.SkipWithError("encoder refused a block");
                return;
            }
            blocks.emplace_back(out.pData, out.pData + out.ulLength);
            WdfFreeBlock(out.pData);
        }
    }
    const Quality q = Measure(blocks, m, ulBlock);
    if (!q.fOk) {
        state.SkipWithError("decoder refused a block");
        return;
    }
    const double seconds = static_cast<double>(bytes) / 2.0 / m.usChannels / m.ulRate;
    state.SetLabel(Describe(ulLevel));
    state.counters["snr_db"] = q.dSnr;
    state.counters["peak"] = q.dPeak;
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void LevelArguments(benchmark::internal::Benchmark *b) {
    for (long level = 0; level <= static_cast<long>(WDF_ENCODER_MAX_LEVEL); ++level) b->Arg(level);
    b->Unit(benchmark::kSecond)->MinTime(2.0);
}

}  // namespace

BENCHMARK_CAPTURE(EncodeLevel, stereo44k, Stereo)->Apply(LevelArguments);
BENCHMARK_CAPTURE(EncodeLevel, mono22k, Mono)->Apply(LevelArguments);

BENCHMARK_MAIN();
