// wdf compare: how far the audio of a WDF file lies from its source, as
// signal-to-noise ratio and peak error, measured on the source converted
// exactly as wdf encode converts it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands.h"
#include "decode_stream.h"
#include "pcm_input.h"
#include "wdf_source.h"

namespace wdftool {

namespace {

// Sums run over single samples, both channels together, while frames counts frames. Each squared
// error is a whole number, so noise is 0 only while every compared sample matches.
struct ErrorStats {
    double signal = 0, noise = 0;
    long peak = 0;
    uint64_t frames = 0;
};

// k counts samples, not frames or bytes. 8-bit PCM is unsigned around 128, 16-bit is signed
// little-endian: the bytes 00 80 give -32768.
int SampleAt(const uint8_t *pb, size_t k, unsigned bits) {
    if (bits == 8) return pb[k] - 128;
    return static_cast<int16_t>(static_cast<uint16_t>(pb[2 * k] | (pb[2 * k + 1] << 8)));
}

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Walks both files in step: the decoder pushes WDF audio into a sink, which pulls the matching
// frames from the original. Both sources move forward only, so the checks come before any audio is
// read and the original's tail is counted last.
FileReport CompareFiles(const CompareOptions &options) {
    FileReport report;
    std::unique_ptr<PcmSource> pOriginal;
    try {
        pOriginal = std::make_unique<PcmSource>(options.original);
    } catch (const ToolError &e) {
        // The task runs under the WDF file's name, so a failure to open the original is reported
        // here under its own.
        report.status = e.status();
        report.err = "wdf: " + options.original + ": " + e.what() + "\n";
        return report;
    }
    PcmSource &original = *pOriginal;
    WdfSource wdf(options.wdf);
    WdfScan &scan = wdf.scan();
    if ((scan.bits() != 8 && scan.bits() != 16) || (scan.channels() != 1 && scan.channels() != 2) ||
        scan.rate() > kMaxDecodableRate) {
        throw ToolError(kExitDamaged, "its header gives " + DescribeFormat(scan.bits(), scan.channels(), scan.rate()) +
                                          ", which cannot be decoded");
    }
    if (original.rate() != scan.rate()) {
        throw ToolError(kExitError, "the rates differ: " + options.original + " has " + std::to_string(original.rate()) +
                                        " Hz, the WDF file " + std::to_string(scan.rate()) + " Hz");
    }
    // Only a stereo WDF file restricts the original's channels; for a mono one, Read is asked for
    // mono whatever the original has.
    if (scan.channels() == 2 && original.channels() != 2) {
        throw ToolError(kExitError, "the WDF file is stereo, " + options.original + " has " +
                                        std::to_string(original.channels()) + " channel(s)");
    }
    const unsigned channels = scan.channels();
    const unsigned bits = scan.bits();
    const size_t frameBytes = scan.frameBytes();

    ErrorStats stats;
    uint64_t originalPos = 0;   // frames of the original read so far
    uint64_t skippedFrames = 0; // original frames facing skipped blocks
    uint64_t extraFrames = 0;   // WDF frames beyond the end of the original
    // Once set it stays set: later reads return 0 frames without touching the source.
    bool fOriginalEnded = false;
    std::vector<uint8_t> buffer;
    // Reads up to frames frames of the original into buffer (frames never
    // exceeds what one emitted piece holds).
    auto readOriginal = [&](uint64_t frames) -> size_t {
        buffer.resize(static_cast<size_t>(frames) * frameBytes);
        size_t got = 0;
        // Read may give fewer frames than asked, so only a return of 0 counts as the end. A result
        // below frames therefore means the original ran out.
        while (got < frames && !fOriginalEnded) {
            const size_t n = original.Read(buffer.data() + got * frameBytes, static_cast<size_t>(frames) - got, channels, bits);
            if (n == 0) fOriginalEnded = true;
            got += n;
        }
        originalPos += got;
        return got;
    };
    // Passes over frames of the original in pieces: the span of a skipped
    // block comes from its header, which may announce gigabytes.
    constexpr uint64_t kSkipPiece = 65536;
    auto skipOriginal = [&](uint64_t frames) -> uint64_t {
        // 200000 frames go as three pieces of 65536 and one of 3392. Each piece overwrites buffer,
        // whose contents are not used.
        uint64_t skipped = 0;
        while (skipped < frames && !fOriginalEnded) skipped += readOriginal(std::min(frames - skipped, kSkipPiece));
        return skipped;
    };
    DamageMet damage(scan, false, false);
    DecodeSinks sinks;
    sinks.audio = [&](uint64_t position, const uint8_t *pb, size_t n) {
        const uint64_t frame = position / frameBytes;
        // No gap sink is set, so a skipped block shows only as a position ahead of originalPos.
        // With 4-byte frames, position 4096 is frame 1024; if 1000 were read, 24 are passed over
        // to realign the two.
        if (frame > originalPos) skippedFrames += skipOriginal(frame - originalPos);
        const uint64_t frames = n / frameBytes;
        const size_t got = readOriginal(frames);
        // If 1000 frames of the original are left for a piece of 1024, 24 count as extra and stay
        // out of the statistics.
        extraFrames += frames - got;
        for (size_t k = 0; k < got * channels; ++k) {
            const int x = SampleAt(buffer.data(), k, bits);
            const int e = SampleAt(pb, k, bits) - x;
            stats.signal += static_cast<double>(x) * x;
            // The cast comes before the multiplication because a 16-bit error can reach 65535,
            // whose square overflows int.
            stats.noise += static_cast<double>(e) * e;
            stats.peak = std::max(stats.peak, static_cast<long>(std::abs(e)));
        }
        stats.frames += got;
    };
    sinks.block = [&](const BlockEntry &b) { damage.Met(scan, b); };
    DecodeAudio(wdf, 0, kToTheEnd, sinks);
    // Must follow DecodeAudio, since it drains whatever the sink left unread.
    uint64_t leftFrames = 0;
    while (!fOriginalEnded) leftFrames += readOriginal(kSkipPiece);

    const double fullScale = bits == 8 ? 128.0 : 32768.0;
    std::string &out = report.out;
    out += options.wdf + " against " + options.original + " (" + DescribeFormat(scan.bits(), scan.channels(), scan.rate()) + ")\n";
    out += "  compared    " + std::to_string(stats.frames) + " frames (" + FormatDuration(stats.frames, scan.rate()) + ")\n";
    // Testing noise first avoids a division by zero and calls two silent files identical; testing
    // signal next avoids the logarithm of 0.
    if (stats.noise == 0) {
        out += "  SNR         inf (identical)\n";
    } else if (stats.signal == 0) {
        out += "  SNR         n/a (the original is silent)\n";
    } else {
        out += "  SNR         " + Fixed(10.0 * std::log10(stats.signal / stats.noise), 2) + " dB\n";
    }
    // An amplitude ratio, hence 20 where the SNR's power ratio takes 10: a peak of 1 in 32768 is
    // -90.3 dBFS. A peak of 0 has no logarithm, so the figure is dropped.
    out += "  peak error  " + std::to_string(stats.peak) + " of " + Fixed(fullScale, 0) +
           (stats.peak > 0 ? " (" + Fixed(20.0 * std::log10(static_cast<double>(stats.peak) / fullScale), 1) + " dBFS)" : "") + "\n";
    if (extraFrames > 0) {
        out += "  padding     " + std::to_string(extraFrames) + " frame(s) at the end of the WDF file beyond the original\n";
    }
    if (leftFrames > 0) {
        out += "  missing     " + std::to_string(leftFrames) + " frame(s) of the original are not in the WDF file\n";
    }
    report.err += damage.Lines(options.wdf);
    // Damage changes the exit status but not the report: the figures still cover what was decoded.
    // Padding or missing frames leave the status alone.
    if (damage.findings.problems.total > 0) report.status = kExitDamaged;
    if (skippedFrames > 0) {
        out += "  skipped     " + std::to_string(skippedFrames) + " frame(s) of the original face damaged blocks\n";
    }
    return report;
}

}  // namespace

int RunCompare(const CompareOptions &options) {
    if (IsStandardInput(options.original) && IsStandardInput(options.wdf)) {
        throw ToolError(kExitError, "-: standard input can be read once only");
    }
    if (IsStandardInput(options.wdf)) LoadStandardInput();
    JobOptions jobs;
    jobs.jobs = 1;
    jobs.fQuiet = true;
    // The task ignores the progress counter, and its size is given as 0 below.
    const std::vector<FileTask> tasks{[&options](std::atomic<uint64_t> &) { return CompareFiles(options); }};
    return RunFileTasks(tasks, {options.wdf}, {0}, jobs);
}

}  // namespace wdftool
