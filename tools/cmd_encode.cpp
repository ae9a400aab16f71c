// wdf encode: audio of any format libsndfile reads to WDF files, recorded
// through libwdf.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "byte_order.h"
#include "commands.h"
#include "output_plan.h"
#include "pcm_input.h"
#include "safe_output.h"
#include "wdf_source.h"

namespace wdftool {

namespace {

// Blocks handed over per source read: large reads.
constexpr size_t kBlocksPerRead = 256;

// The padding of a batch's files, told in one line unless -v.
struct PaddingTally {
    std::mutex lock;
    size_t files = 0;
    unsigned least = 0, most = 0;

    void Add(unsigned frames) {
        std::lock_guard<std::mutex> guard(lock);
        least = files == 0 ? frames : std::min(least, frames);
        most = std::max(most, frames);
        ++files;
    }
};

struct EncodeJob {
    std::string input;
    std::string output;
    EncodeOptions options;
    unsigned threads = 1;  // for this file's encoder
    bool fBatch = false;   // one of several inputs
    PaddingTally *pPadding = nullptr;
};

// The size of the block the encoder makes of n bytes of PCM.
uint64_t BlockSizeFor(uint64_t n, unsigned bits) {
    if (bits == 8) return kBlockHeaderBytes + 4 * (n / 8);
    const uint64_t codes = 4 * (n / 16);
    return kBlockHeaderBytes + codes + codes / 4;
}

// The encoder codes whole groups of 16 bytes (16-bit) or 8 bytes (8-bit).
unsigned GroupBytes(unsigned bits) { return bits == 8 ? 8 : 16; }

// The largest WDF file a recording makes (the MMIO layer's signed 32-bit
// offsets).
constexpr uint64_t kMaxWdfFileBytes = 0x7FFFFFFFULL;

// The exact size of the file encode writes for pcmBytes of PCM: the header,
// then a block per blockBytes, the last padded up to a whole group.
uint64_t EncodedFileSize(uint64_t pcmBytes, unsigned bits, unsigned blockBytes) {
    const uint64_t group = GroupBytes(bits);
    const uint64_t padded = (pcmBytes + group - 1) / group * group;
    const uint64_t tail = padded % blockBytes;
    return kFileHeaderBytes + padded / blockBytes * BlockSizeFor(blockBytes, bits) +
           (tail > 0 ? BlockSizeFor(tail, bits) : 0);
}

// fGrowing: a source of unknown length whose file reached the limit.
[[noreturn]] void TooLarge(uint64_t fileBytes, bool fGrowing) {
    const std::string what = fGrowing ? std::string("makes a WDF file that grows past")
                                      : "would make a WDF file of " + std::to_string(fileBytes) + " bytes, larger than";
    throw ToolError(kExitError, what + " the 2147483647 bytes (2 GiB) that WDF readers take; nothing was written "
                                       "(split the source, or use --bits 8 or --mono for a smaller file)");
}

// The reason of a failed write in the system's words: libwdf's message
// names the write ("write at offset 4096: No space left on device").
std::string WriteFailure(wdf_file *file) {
    const std::string message = wdf_last_message(file);
    const size_t at = message.rfind(": ");
    if (message.empty()) return "the storage system failed";
    return at == std::string::npos ? message : message.substr(at + 2);
}

class WdfWriter {
public:
    WdfWriter(const std::string &path, const wdf_format &format) : file_(wdf_new()) {
        if (file_ == nullptr) throw std::bad_alloc();
        if (wdf_create_path(file_, path.c_str(), &format) != WDF_OK) {
            const std::string why = wdf_last_message(file_);
            wdf_delete(file_);
            throw ToolError(kExitError, "cannot create " + path + ": " + why);
        }
    }
    ~WdfWriter() { wdf_delete(file_); }
    WdfWriter(const WdfWriter &) = delete;
    WdfWriter &operator=(const WdfWriter &) = delete;

    void Write(const uint8_t *pb, size_t frames) {
        if (wdf_write_pcm(file_, pb, frames) != static_cast<int64_t>(frames)) {
            throw ToolError(kExitError, "cannot write the output: " + WriteFailure(file_));
        }
    }
    // The frames the last partial block was padded with.
    unsigned Close() {
        uint64_t padding = 0;
        if (wdf_close(file_, &padding) != WDF_OK) throw ToolError(kExitError, "cannot write the output: " + WriteFailure(file_));
        return static_cast<unsigned>(padding);
    }

private:
    wdf_file *file_;
};

// Reads back what was recorded: the length and the header's data size must
// fit the blocks written, so that a full disk never passes unnoticed.
void CheckWrittenFile(const std::string &path, uint64_t fileBytes) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size != fileBytes) {
        throw ToolError(kExitError, "the output holds " + std::to_string(size) + " bytes, not the " +
                                        std::to_string(fileBytes) + " written");
    }
    uint8_t header[kFileHeaderBytes] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(header), sizeof header);
    if (!in || !WdfFourccAt(header, "RIFF") || !WdfFourccAt(header + 8, "WDF ") || !WdfFourccAt(header + 36, "data") ||
        WdfGetLe32(header + 40) != fileBytes - kFileHeaderBytes) {
        throw ToolError(kExitError, "the output's header does not describe the blocks written");
    }
}

FileReport EncodeOne(const EncodeJob &job, std::atomic<uint64_t> &progress) {
    FileReport report;
    const EncodeOptions &opt = job.options;
    PcmSource source(job.input);
    if (source.channels() > 2 && !opt.fMono) {
        throw ToolError(kExitError, "has " + std::to_string(source.channels()) +
                                        " channels; WDF holds mono or stereo (use --mono to mix them down)");
    }
    const unsigned channels = opt.fMono ? 1 : source.channels();
    const unsigned bits = opt.bits != 0 ? opt.bits : (source.fEightBit() ? 8 : 16);
    const unsigned frameBytes = channels * bits / 8;
    // A source whose length is unknown (a pipe, whose header may say
    // anything) reports a huge count.
    const uint64_t sourceFrames = source.fLengthKnown() && source.frames() > 0 && source.frames() < (int64_t{1} << 40)
                                      ? static_cast<uint64_t>(source.frames())
                                      : 0;

    // Refused before anything is created: every file encode writes must be
    // one that info, verify and decode can read.
    const uint64_t expectedFileBytes = EncodedFileSize(sourceFrames * frameBytes, bits, opt.blockBytes);
    if (expectedFileBytes > kMaxWdfFileBytes) TooLarge(expectedFileBytes, false);

    SafeOutput safe(job.output, opt.fForce);
    // The recording is read back to check it, which a device or pipe cannot do.
    if (safe.direct()) throw ToolError(kExitError, "the output " + job.output + " is not a regular file");
    ::close(safe.ReleaseFd());  // libwdf opens it by name
    uint64_t framesDone = 0;
    unsigned padFrames = 0;
    {
        wdf_format format{};
        format.struct_size = sizeof format;
        format.rate = source.rate();
        format.channels = static_cast<uint16_t>(channels);
        format.bits = static_cast<uint16_t>(bits);
        format.block_bytes = opt.blockBytes;
        format.encoder_level = opt.quality;
        format.threads = job.threads;
        WdfWriter writer(safe.tempPath(), format);
        const size_t framesPerBlock = opt.blockBytes / frameBytes;
        std::vector<uint8_t> pcm(kBlocksPerRead * opt.blockBytes);
        for (;;) {
            const size_t got = source.Read(pcm.data(), kBlocksPerRead * framesPerBlock, channels, bits);
            // A source of unknown length (a pipe) is stopped at the limit.
            const uint64_t fileBytes = EncodedFileSize((framesDone + got) * frameBytes, bits, opt.blockBytes);
            if (fileBytes > kMaxWdfFileBytes) TooLarge(fileBytes, true);
            writer.Write(pcm.data(), got);
            framesDone += got;
            progress.fetch_add(got * source.channels() * 2, std::memory_order_relaxed);
            if (got < kBlocksPerRead * framesPerBlock) break;
        }
        padFrames = writer.Close();
        CheckWrittenFile(safe.tempPath(), EncodedFileSize(framesDone * frameBytes, bits, opt.blockBytes));
    }
    safe.Commit();
    if (framesDone == 0) {
        report.err += "wdf: " + job.input + ": warning: the source holds no audio; " + job.output + " holds no blocks\n";
    }
    if (padFrames > 0 && job.fBatch && !opt.jobs.fVerbose) {
        job.pPadding->Add(padFrames);
    } else if (padFrames > 0 && !opt.jobs.fQuiet) {
        report.err += "wdf: " + job.input + ": note: added " + std::to_string(padFrames) +
                      " frame(s) repeating the last one, so that the encoder codes every sample (" +
                      std::to_string(framesDone) + " frames in, " + std::to_string(framesDone + padFrames) +
                      " in " + job.output + ")\n";
    }
    return report;
}

}  // namespace

int RunEncode(const EncodeOptions &options) {
    if (options.bits != 0 && options.bits != 8 && options.bits != 16) {
        throw ToolError(kExitError, "--bits must be 8 or 16");
    }
    if (options.blockBytes < 16 || options.blockBytes % 16 != 0 || options.blockBytes > (1U << 24)) {
        throw ToolError(kExitError, "--block-bytes must be a multiple of 16 from 16 to 16777216");
    }
    if (options.quality > kMaxEncoderLevel) {
        throw ToolError(kExitError, "--quality must lie from 0 to " + std::to_string(kMaxEncoderLevel));
    }
    if (options.output == "-") throw ToolError(kExitError, "encode writes files only; -o - is for decode");
    if (!CheckInputsExist(options.inputs, options.jobs.fQuiet)) return kExitError;
    const OutputPlan plan = PlanOutputs(options.inputs, options.output, ".wdf");
    if (plan.folder.empty() && !options.output.empty() && NamesAudioFormat(options.output) &&
        LowerExtension(options.output) != ".wdf") {
        // Every other program would take the WDF data for that format.
        throw ToolError(kExitError, "-o " + options.output + " names a " + LowerExtension(options.output).substr(1) +
                                        " file, but encode writes WDF data; name it .wdf");
    }
    if (options.blockBytes < 256) {
        // Each block carries a 16-byte header besides its codes.
        const uint64_t blockFile = options.bits == 8 ? 16 + options.blockBytes / 2 : 16 + options.blockBytes * 5 / 16;
        std::fprintf(stderr,
                     "wdf: warning: --block-bytes %u spends 16 of every %llu bytes of the WDF file on block headers: "
                     "the file comes to %llu%% of the PCM's size (the default is 4096)\n",
                     options.blockBytes, static_cast<unsigned long long>(blockFile),
                     static_cast<unsigned long long>(blockFile * 100 / options.blockBytes));
    }
    plan.MakeFolder();
    PaddingTally padding;
    std::vector<FileTask> tasks;
    std::vector<uint64_t> sizes;
    // -j is threads in all: files at once, and the rest to each file's encoder.
    const size_t files = options.inputs.size();
    const unsigned threadsInAll = options.jobs.jobs != 0 ? options.jobs.jobs : std::max(1U, std::thread::hardware_concurrency());
    const size_t filesAtOnce = std::max<size_t>(1, std::min<size_t>(threadsInAll, files));
    JobOptions jobs = options.jobs;
    jobs.jobs = static_cast<unsigned>(filesAtOnce);
    const unsigned encoderThreads = std::max(1U, static_cast<unsigned>(threadsInAll / filesAtOnce));
    for (size_t i = 0; i < files; ++i) {
        EncodeJob job{options.inputs[i], plan.outputs[i], options, encoderThreads, files > 1, &padding};
        tasks.emplace_back([job](std::atomic<uint64_t> &progress) { return EncodeOne(job, progress); });
        std::error_code ec;
        const auto size = IsStandardInput(options.inputs[i]) ? 0 : std::filesystem::file_size(options.inputs[i], ec);
        sizes.push_back(ec ? 0 : size);
    }
    const int status = RunFileTasks(tasks, options.inputs, sizes, jobs);
    if (padding.files > 0 && !options.jobs.fQuiet) {
        const std::string frames = padding.least == padding.most
                                       ? std::to_string(padding.least)
                                       : std::to_string(padding.least) + " to " + std::to_string(padding.most);
        std::fprintf(stderr,
                     "wdf: note: %zu of %zu files got %s frame(s) repeating their last one, so that the encoder codes "
                     "every sample (-v names them)\n",
                     padding.files, options.inputs.size(), frames.c_str());
    }
    return status;
}

}  // namespace wdftool
