// wdf decode: WDF files to any format libsndfile writes, to files or to a
// stream (standard output, a FIFO, a device).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "byte_order.h"
#include "commands.h"
#include "decode_stream.h"
#include "output_plan.h"
#include "pcm_output.h"
#include "safe_output.h"
#include "wdf_source.h"

namespace wdftool {

namespace {

// The output's write, on one thread, bounds a decode's time: past two to
// four decoding threads a file gains nothing (bench/decode_vs_dd.sh), and
// each holds pieces in memory.
constexpr unsigned kMostDecodeThreads = 4;

struct DecodeJob {
    std::string input;
    std::string output;      // "-" for standard output
    OutputType type = OutputType::Wav;
    bool fStream = false;    // standard output, a FIFO or a device: written in one go
    std::optional<uint64_t> startNs, endNs;
    std::string startText, endText;
    unsigned rate = 0;       // --rate, 0: the header's
    bool fFillGaps = false;
    bool fForce = false;
    bool fQuiet = false;
    bool fVerbose = false;
    unsigned threads = 1;    // for this file's decode
    unsigned walkThreads = 1;  // for the walk of its blocks, before any decoding
};

// What the range holds on the time line, by the walk.
struct RangeBytes {
    uint64_t audio = 0, gaps = 0;
};

RangeBytes CountRange(WdfSource &source, uint64_t startByte, uint64_t endByte) {
    RangeBytes range;
    source.Scan(nullptr, [&](const BlockEntry &b) {
        const uint64_t lo = std::max(b.position, startByte);
        const uint64_t hi = std::min(b.position + b.span(), endByte);
        if (hi <= lo) return;
        (b.delivered() > 0 ? range.audio : range.gaps) += hi - lo;
    });
    return range;
}

FileReport DecodeOne(const DecodeJob &job, std::atomic<uint64_t> &progress) {
    FileReport report;
    WdfSource source(job.input, job.walkThreads);
    source.Measure();
    WdfScan &scan = source.scan();
    if (scan.bits() != 8 && scan.bits() != 16) {
        throw ToolError(kExitDamaged, "its header gives " + std::to_string(scan.bits()) +
                                          " bits per sample; only 8 and 16 can be decoded");
    }
    if (scan.channels() != 1 && scan.channels() != 2) {
        throw ToolError(kExitDamaged, "its header gives " + std::to_string(scan.channels()) +
                                          " channels; only mono and stereo can be decoded");
    }
    if (job.rate == 0 && scan.rate() > kMaxDecodableRate) {
        throw ToolError(kExitDamaged, "its header gives a sampling rate of " + std::to_string(scan.rate()) +
                                          " Hz; no output format holds more than " +
                                          std::to_string(kMaxDecodableRate) + " Hz (--rate sets the output's rate)");
    }
    const std::string &name = job.input;
    // A header without a rate or channel count is read with the IOProc's
    // stand-ins: the user hears the difference, so it is said.
    const uint16_t usStoredChannels = WdfGetLe16(scan.abHeader + 22);
    const uint32_t ulStoredRate = WdfGetLe32(scan.abHeader + 24);
    if (ulStoredRate == 0 || usStoredChannels == 0) {
        std::string what, as;
        if (ulStoredRate == 0) {
            what = "a sampling rate of 0";
            as = job.rate != 0 ? std::to_string(job.rate) + " Hz (--rate)" : std::to_string(scan.rate()) + " Hz";
        }
        if (usStoredChannels == 0) {
            what += std::string(what.empty() ? "" : " and ") + "0 channels";
            as += std::string(as.empty() ? "" : " ") + "mono";
        }
        report.err += "wdf: " + name + ": warning: its header gives " + what + "; decoded as " + as +
                      (ulStoredRate == 0 && job.rate == 0 ? " (--rate sets the rate)" : "") + "\n";
    }
    const PcmFormat format{scan.channels(), job.rate != 0 ? job.rate : scan.rate(), scan.bits()};
    if (const std::string why = WhyTypeCannotHold(job.type, format); !why.empty()) throw ToolError(kExitError, why);
    const uint64_t frameBytes = format.frameBytes();
    const uint64_t startByte = job.startNs ? FrameAtTime(*job.startNs, format.rate) * frameBytes : 0;
    uint64_t endByte = job.endNs ? FrameAtTime(*job.endNs, format.rate) * frameBytes : kToTheEnd;

    // One walk of the block headers gives the time line's length and what
    // the range holds: the length a stream announces, and whether WAV
    // needs RF64, before any audio is read.
    // A file without damage has no gaps: its audio is the time line, known
    // from the open, and no block need be looked at.
    RangeBytes range;
    uint64_t total = scan.pcmBytes;
    if (scan.fDamaged) {
        range = CountRange(source, startByte, endByte);
        total = scan.timelineBytes();
    } else if (startByte < total) {
        range.audio = std::min(endByte, total) - startByte;
    }
    const std::string duration = FormatDuration(total / frameBytes, format.rate);
    if (startByte > 0 && startByte >= total) {
        throw ToolError(kExitError, "--start " + job.startText + " lies at or past the end of the file (" + duration +
                                        "); nothing was written");
    }
    if (endByte != kToTheEnd && endByte >= total) {
        if (endByte > total && !job.fQuiet) {
            report.err += "wdf: " + name + ": note: --end " + job.endText + " lies past the end of the file (" +
                          duration + "); decoded to the end\n";
        }
        endByte = kToTheEnd;
    }
    const uint64_t outputBytes = range.audio + (job.fFillGaps ? range.gaps : 0);
    // AIFF and AU carry 32-bit sizes: more audio would wrap them.
    if ((job.type == OutputType::Aiff || job.type == OutputType::Au) && outputBytes > kMaxAiffDataBytes) {
        throw ToolError(kExitError, std::string(OutputTypeName(job.type)) + " holds at most 4 GiB of audio, and this holds " +
                                        std::to_string(outputBytes) +
                                        " bytes; wav (as RF64), w64, caf or flac hold more; nothing was written");
    }

    std::unique_ptr<SafeOutput> safe;
    std::unique_ptr<PcmWriter> writer;
    if (job.output == "-") {
        // A descriptor of its own: closing it at the end tells a write
        // error, and standard output stays open for the reports.
        const int fd = ::dup(STDOUT_FILENO);
        if (fd < 0) throw ToolError(kExitError, "cannot write to standard output");
        writer = OpenStreamWriter(fd, job.type, format, outputBytes, "standard output");
    } else {
        safe = std::make_unique<SafeOutput>(job.output, job.fForce);
        const int fd = safe->ReleaseFd();
        if (safe->direct()) {
            if (::isatty(fd)) {
                ::close(fd);
                throw ToolError(kExitError, "the output " + job.output + " is a terminal");
            }
            writer = OpenStreamWriter(fd, job.type, format, outputBytes, job.output);
        } else {
            writer = OpenSoundFileWriter(fd, job.type, format, outputBytes);
        }
    }
    PcmWriter *pWriter = writer.get();
    DamageMet damage(scan, job.fVerbose, job.rate != 0);
    DecodeSinks sinks;
    sinks.audio = [pWriter](uint64_t, const uint8_t *pb, size_t n) { pWriter->Write(pb, n); };
    sinks.lent = [pWriter](uint64_t, LentBytes piece) { pWriter->WriteLent(std::move(piece)); };
    if (job.fFillGaps && scan.fDamaged) sinks.gap = [pWriter](uint64_t, uint64_t n) { pWriter->WriteSilence(n); };
    // Only a damaged file has blocks whose damage decode reports.
    if (scan.fDamaged) sinks.block = [&](const BlockEntry &b) { damage.Met(scan, b); };
    sinks.pulProgress = &progress;
    const DecodeOutcome outcome = DecodeAudio(source, startByte, endByte, sinks, job.threads);
    writer->Finish();
    if (safe) safe->Commit();

    const std::string into = job.output == "-" ? std::string() : " into " + job.output;
    if (outcome.bytesEmitted == 0) {
        report.err += "wdf: " + name + ": warning: no audio decodes" +
                      std::string(startByte > 0 || endByte != kToTheEnd ? " in the range" : "") +
                      (outcome.gapBytes > 0 && job.fFillGaps ? "; the output holds silence only\n" : "; the output holds none\n");
    }
    report.err += damage.Lines(name);
    if (damage.findings.problems.total > 0) {
        report.status = kExitDamaged;
        std::string lost;
        if (outcome.gapBytes > 0) {
            lost = job.fFillGaps ? "; " + std::to_string(outcome.gapBytes / frameBytes) +
                                       " frames of silence keep the time line"
                                 : "; " + std::to_string(outcome.gapBytes / frameBytes) +
                                       " frames are missing (--fill-gaps keeps their place as silence)";
        }
        report.err += "wdf: " + name + ": damaged; decoded what could be read" + into + lost + "\n";
    }
    return report;
}

// The type of one output: its name's extension, -t, else WAV. A -t that
// contradicts the name is refused, as a name whose type is unknown (a
// stream without an extension takes -t or WAV).
OutputType TypeOfOutput(const std::string &output, bool fStream, bool fNamedByTool, const std::optional<OutputType> &given) {
    if (fNamedByTool || output == "-") return given.value_or(OutputType::Wav);
    const std::string ext = LowerExtension(output);
    OutputType named{};
    if (!ext.empty() && OutputTypeFromName(ext, &named)) {
        if (given && *given != named) {
            throw ToolError(kExitError, std::string("-t ") + OutputTypeName(*given) + " contradicts the output's name " +
                                            output + ", which names " + OutputTypeName(named));
        }
        return named;
    }
    if (!ext.empty() && NamesAudioFormat(output)) {
        if (given) {
            throw ToolError(kExitError, std::string("-t ") + OutputTypeName(*given) + " contradicts the output's name " +
                                            output + ", which names another format");
        }
        throw ToolError(kExitError, "wdf does not write " + ext.substr(1) + " files (" + output +
                                        "); it writes " + OutputTypeList());
    }
    if (given) return *given;
    if (fStream && ext.empty()) return OutputType::Wav;
    throw ToolError(kExitError, "cannot tell the output format from \"" + output + "\" (known extensions: " +
                                    OutputTypeList() + "; or name it with -t)");
}

}  // namespace

int RunDecode(const DecodeOptions &options) {
    std::optional<OutputType> given;
    if (!options.type.empty()) {
        OutputType t{};
        if (!OutputTypeFromName(options.type, &t)) {
            throw ToolError(kExitError, "unknown output type \"" + options.type + "\" (known: " + OutputTypeList() + ")");
        }
        given = t;
    }
    std::optional<uint64_t> startNs, endNs;
    if (!options.start.empty() && !(startNs = ParseTime(options.start))) {
        throw ToolError(kExitError, "--start " + options.start + " is not a time (seconds, mm:ss.sss or h:mm:ss.sss)");
    }
    if (!options.end.empty() && !(endNs = ParseTime(options.end))) {
        throw ToolError(kExitError, "--end " + options.end + " is not a time (seconds, mm:ss.sss or h:mm:ss.sss)");
    }
    if (startNs && endNs && *endNs <= *startNs) throw ToolError(kExitError, "--end must lie after --start");
    if (options.rate > kMaxDecodableRate) {
        throw ToolError(kExitError, "--rate must lie from 1 to " + std::to_string(kMaxDecodableRate) + " Hz");
    }
    if (options.output == "-" && ::isatty(STDOUT_FILENO)) {
        throw ToolError(kExitError, "standard output is a terminal; redirect it to a file or a pipe (for example: | aplay)");
    }
    if (!CheckInputsExist(options.inputs, options.jobs.fQuiet)) return kExitError;
    const bool fStandardInput = std::any_of(options.inputs.begin(), options.inputs.end(), IsStandardInput);

    const OutputPlan plan = PlanOutputs(options.inputs, options.output, OutputExtension(given.value_or(OutputType::Wav)));
    // -j is threads in all: files at once, and the rest to each file's decode.
    const size_t files = options.inputs.size();
    const unsigned threadsInAll = options.jobs.jobs != 0 ? options.jobs.jobs : std::max(1U, std::thread::hardware_concurrency());
    const size_t filesAtOnce = std::max<size_t>(1, std::min<size_t>(threadsInAll, files));
    const unsigned decodeThreads = std::clamp(static_cast<unsigned>(threadsInAll / filesAtOnce), 1U, kMostDecodeThreads);
    std::vector<DecodeJob> jobs;
    for (size_t i = 0; i < files; ++i) {
        DecodeJob job;
        job.threads = decodeThreads;
        job.walkThreads = static_cast<unsigned>(threadsInAll / filesAtOnce);
        job.input = options.inputs[i];
        job.output = plan.outputs[i];
        job.startNs = startNs;
        job.endNs = endNs;
        job.startText = options.start;
        job.endText = options.end;
        job.rate = options.rate;
        job.fFillGaps = options.fFillGaps;
        job.fForce = options.fForce;
        job.fQuiet = options.jobs.fQuiet;
        job.fVerbose = options.jobs.fVerbose;
        job.fStream = job.output == "-" || IsStreamTarget(job.output);
        job.type = TypeOfOutput(job.output, job.fStream, !plan.folder.empty() || options.output.empty(), given);
        if (job.fStream && StreamKindOf(job.type) == StreamKind::None) {
            throw ToolError(kExitError, std::string(OutputTypeName(job.type)) + " cannot be streamed to " +
                                            (job.output == "-" ? std::string("standard output") : job.output) +
                                            " (its header is completed by seeking back); write it to a file");
        }
        jobs.push_back(job);
    }
    if (fStandardInput) LoadStandardInput();
    plan.MakeFolder();

    std::vector<FileTask> tasks;
    std::vector<uint64_t> sizes;
    for (const DecodeJob &job : jobs) {
        tasks.emplace_back([job](std::atomic<uint64_t> &progress) { return DecodeOne(job, progress); });
        std::error_code ec;
        const auto size = IsStandardInput(job.input) ? StandardInputBytes() : std::filesystem::file_size(job.input, ec);
        sizes.push_back(ec ? 0 : size);
    }
    JobOptions runOptions = options.jobs;
    runOptions.jobs = static_cast<unsigned>(filesAtOnce);
    return RunFileTasks(tasks, options.inputs, sizes, runOptions);
}

}  // namespace wdftool
