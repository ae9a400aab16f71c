// wdf decode: WDF files to WAV or another format libsndfile writes, or to a
// WAV stream on standard output.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>

#include "commands.h"
#include "decode_stream.h"
#include "output_plan.h"
#include "pcm_output.h"
#include "safe_output.h"
#include "wdf_source.h"

namespace wdftool {

namespace {

struct DecodeJob {
    std::string input;
    std::string output;  // "-" for standard output
    OutputType type = OutputType::Wav;
    std::optional<uint64_t> startNs, endNs;
    bool fForce = false;
    bool fQuiet = false;
};

FileReport DecodeOne(const DecodeJob &job, std::atomic<uint64_t> &progress) {
    FileReport report;
    WdfSource source(job.input);
    WdfScan &scan = source.scan();
    if (scan.bits() != 8 && scan.bits() != 16) {
        throw ToolError(kExitDamaged, "its header gives " + std::to_string(scan.bits()) +
                                          " bits per sample; only 8 and 16 can be decoded");
    }
    if (scan.channels() != 1 && scan.channels() != 2) {
        throw ToolError(kExitDamaged, "its header gives " + std::to_string(scan.channels()) +
                                          " channels; only mono and stereo can be decoded");
    }
    if (scan.rate() > kMaxDecodableRate) {
        throw ToolError(kExitDamaged, "its header gives a sampling rate of " + std::to_string(scan.rate()) +
                                          " Hz; no output format holds more than " +
                                          std::to_string(kMaxDecodableRate) + " Hz");
    }
    const PcmFormat format{scan.channels(), scan.rate(), scan.bits()};
    const uint64_t frameBytes = format.frameBytes();
    const uint64_t startByte = job.startNs ? FrameAtTime(*job.startNs, format.rate) * frameBytes : 0;
    const uint64_t endByte =
        job.endNs ? FrameAtTime(*job.endNs, format.rate) * frameBytes : std::numeric_limits<uint64_t>::max();

    const bool fStdout = job.output == "-";
    source.Scan(false, nullptr);
    if (startByte > 0 && startByte >= scan.indexTotal && !job.fQuiet) {
        report.err += "wdf: " + job.input + ": note: --start lies at or after the end (" +
                      FormatDuration(scan.indexTotal / frameBytes, format.rate) + "); the output holds no audio\n";
    }

    std::unique_ptr<SafeOutput> safe;
    std::unique_ptr<PcmWriter> writer;
    if (fStdout) {
        // A stream's header must hold the true length before the audio: a
        // first pass through the read path, on a handle of its own, counts
        // what it delivers.
        WdfSource probe(job.input);
        probe.Scan(false, nullptr);
        const uint64_t announced =
            DecodeAudio(probe, startByte, endByte, [](uint64_t, const uint8_t *, size_t) {}, nullptr).bytesEmitted;
        writer = OpenWavStreamWriter(STDOUT_FILENO, format, announced);
    } else {
        safe = std::make_unique<SafeOutput>(job.output, job.fForce);
        // The read path delivers at most what the block headers announce.
        const uint64_t rangeEnd = std::min(endByte, scan.indexTotal);
        const uint64_t mostBytes = rangeEnd > startByte ? rangeEnd - startByte : 0;
        writer = OpenSoundFileWriter(safe->ReleaseFd(), job.type, format, mostBytes);
    }
    PcmWriter *pWriter = writer.get();
    DamageMet damage(scan);
    const DecodeOutcome outcome = DecodeAudio(
        source, startByte, endByte, [pWriter](uint64_t, const uint8_t *pb, size_t n) { pWriter->Write(pb, n); },
        &progress, [&](const BlockEntry &b) { damage.Stopped(scan, b); });
    writer->Finish();
    if (safe) safe->Commit();

    damage.Finished(scan, outcome);
    report.err += damage.Lines(job.input);
    if (damage.findings.problems.total > 0) {
        report.status = kExitDamaged;
        report.err += "wdf: " + job.input + ": damaged; decoded what could be read" +
                      (fStdout ? std::string() : " into " + job.output) + "\n";
    }
    return report;
}

}  // namespace

int RunDecode(const DecodeOptions &options) {
    OutputType folderType = OutputType::Wav;
    if (!options.type.empty() && !OutputTypeFromExtension(options.type, &folderType)) {
        throw ToolError(kExitError, "unknown output type \"" + options.type + "\" (known: " + OutputTypeList() + ")");
    }
    std::optional<uint64_t> startNs, endNs;
    if (!options.start.empty() && !(startNs = ParseTime(options.start))) {
        throw ToolError(kExitError, "--start " + options.start + " is not a time (seconds, or mm:ss.sss)");
    }
    if (!options.end.empty() && !(endNs = ParseTime(options.end))) {
        throw ToolError(kExitError, "--end " + options.end + " is not a time (seconds, or mm:ss.sss)");
    }
    if (startNs && endNs && *endNs <= *startNs) throw ToolError(kExitError, "--end must lie after --start");
    if (options.output == "-" && ::isatty(STDOUT_FILENO)) {
        throw ToolError(kExitError, "standard output is a terminal; redirect it to a file or a pipe (for example: | aplay)");
    }

    const std::vector<std::string> outputs = PlanOutputs(options.inputs, options.output, OutputExtension(folderType));
    std::vector<DecodeJob> jobs;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        DecodeJob job;
        job.input = options.inputs[i];
        job.output = outputs[i];
        job.startNs = startNs;
        job.endNs = endNs;
        job.fForce = options.fForce;
        job.fQuiet = options.jobs.fQuiet;
        job.type = folderType;
        if (!options.output.empty() && options.output != "-" && outputs[i] == options.output) {
            // A named output file: its extension names the format.
            const std::string ext = std::filesystem::path(job.output).extension().string();
            if (!OutputTypeFromExtension(ext, &job.type)) {
                throw ToolError(kExitError, "cannot tell the output format from \"" + job.output +
                                                "\" (known extensions: " + OutputTypeList() + ")");
            }
        }
        jobs.push_back(job);
    }

    std::vector<FileTask> tasks;
    std::vector<uint64_t> sizes;
    for (const DecodeJob &job : jobs) {
        tasks.emplace_back([job](std::atomic<uint64_t> &progress) { return DecodeOne(job, progress); });
        std::error_code ec;
        const auto size = std::filesystem::file_size(job.input, ec);
        sizes.push_back(ec ? 0 : size);
    }
    return RunFileTasks(tasks, options.inputs, sizes, options.jobs);
}

}  // namespace wdftool
