// wdf encode: audio of any format libsndfile reads to WDF files, written
// through the WDF IOProc, one block per write.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "byte_order.h"
#include "codec.h"
#include "commands.h"
#include "handlers.h"
#include "output_plan.h"
#include "pcm_input.h"
#include "safe_output.h"
#include "wdf_layout.h"
#include "wdf_source.h"
#include "write_behind.h"

namespace wdftool {

void InstallWdfIOProc() { mmioInstallIOProc(WDF_FOURCC_IOPROC, MMIOENTRY, MMIO_INSTALLPROC); }

namespace {

// Blocks handed over per source read: large reads, one write per block.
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
    bool fBatch = false;  // one of several inputs
    PaddingTally *pPadding = nullptr;
};

// What a write that failed ran into, in the system's words when the
// storage system kept them (a full disk, a file size limit).
std::string WriteFailure() {
    const int err = LastWriteBehindError();
    return err != 0 ? std::strerror(err) : "the storage system failed";
}

std::vector<char> MutableName(const std::string &path) {
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    return name;
}

// The size of the block the encoder makes of n bytes of PCM.
uint64_t BlockSizeFor(uint64_t n, unsigned bits) {
    if (bits == 8) return WDF_BLOCK_HEADER_SIZE + 4 * (n / 8);
    const uint64_t codes = 4 * (n / 16);
    return WDF_BLOCK_HEADER_SIZE + codes + codes / 4;
}

// The encoder codes whole groups of 16 bytes (16-bit) or 8 bytes (8-bit).
unsigned GroupBytes(unsigned bits) { return bits == 8 ? 8 : 16; }

// The largest WDF file the readers take (the MMIO layer's signed 32-bit
// offsets).
constexpr uint64_t kMaxWdfFileBytes = 0x7FFFFFFFULL;

// The exact size of the file encode writes for pcmBytes of PCM: the header,
// then a block per blockBytes, the last padded up to a whole group.
uint64_t EncodedFileSize(uint64_t pcmBytes, unsigned bits, unsigned blockBytes) {
    const uint64_t group = GroupBytes(bits);
    const uint64_t padded = (pcmBytes + group - 1) / group * group;
    const uint64_t tail = padded % blockBytes;
    return WDF_FILE_HEADER_SIZE + padded / blockBytes * BlockSizeFor(blockBytes, bits) +
           (tail > 0 ? BlockSizeFor(tail, bits) : 0);
}

// fGrowing: a source of unknown length whose file reached the limit.
[[noreturn]] void TooLarge(uint64_t fileBytes, bool fGrowing) {
    const std::string what = fGrowing ? std::string("makes a WDF file that grows past")
                                      : "would make a WDF file of " + std::to_string(fileBytes) + " bytes, larger than";
    throw ToolError(kExitError, what + " the 2147483647 bytes (2 GiB) that WDF readers take; nothing was written "
                                       "(split the source, or use --bits 8 or --mono for a smaller file)");
}

class WdfWriter {
public:
    WdfWriter(const std::string &path, unsigned quality) {
        std::vector<char> name = MutableName(path);
        MMIOINFO info{};
        info.fccIOProc = WDF_FOURCC_IOPROC;
        // The blocks go to the file in large writes; CheckWrittenFile reads
        // back what arrived.
        info.fccChildIOProc = kWriteBehindStorage;
        info.aulInfo[0] = quality;
        h_ = mmioOpen(name.data(), &info, MMIO_CREATE | MMIO_WRITE);
        if (h_ == nullptr) {
            throw ToolError(kExitError, "the WDF IOProc cannot create " + path + " (MMIO error " +
                                            std::to_string(info.ulErrorRet) + ")");
        }
    }
    ~WdfWriter() {
        if (h_ != nullptr) mmioClose(h_, 0);
    }

    void SetHeader(unsigned channels, unsigned rate, unsigned bits, uint64_t pcmBytes) {
        MMAUDIOHEADER header{};
        WAVE_HEADER &wave = header.mmXWAVHeader.WAVEHeader;
        wave.usFormatTag = WDF_PCM_FORMAT_TAG;
        wave.usChannels = static_cast<USHORT>(channels);
        wave.ulSamplesPerSec = rate;
        wave.usBitsPerSample = static_cast<USHORT>(bits);
        WdfNormalizeAudioHeader(&header, static_cast<ULONG>(std::min<uint64_t>(pcmBytes, 0xFFFFFFFEULL)));
        LONG lPut = 0;
        if (mmioSetHeader(h_, &header, sizeof header, &lPut, 0, 0) != 0) {
            throw ToolError(kExitError, "the WDF IOProc refuses the audio header");
        }
    }

    // One block; the IOProc answers with the size of the block it stored.
    void WriteBlock(const uint8_t *pb, size_t n, unsigned bits) {
        const LONG lWritten = mmioWrite(h_, reinterpret_cast<const char *>(pb), static_cast<LONG>(n));
        const uint64_t expected = BlockSizeFor(n, bits);
        if (lWritten < 0 || static_cast<uint64_t>(lWritten) != expected) {
            throw ToolError(kExitError, lWritten < 0 ? "cannot write the output: " + WriteFailure()
                                                     : "the WDF IOProc stored " + std::to_string(lWritten) +
                                                           " bytes of a " + std::to_string(expected) + "-byte block");
        }
        dataBytes_ += expected;
    }

    void Close() {
        HMMIO h = h_;
        h_ = nullptr;
        if (mmioClose(h, 0) != 0) throw ToolError(kExitError, "cannot write the output: " + WriteFailure());
    }
    uint64_t dataBytes() const { return dataBytes_; }

private:
    HMMIO h_ = nullptr;
    uint64_t dataBytes_ = 0;
};

// Reads back what the IOProc wrote: the length and the header's data size
// must fit the blocks written, so that a full disk never passes unnoticed.
void CheckWrittenFile(const std::string &path, uint64_t dataBytes) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size != WDF_FILE_HEADER_SIZE + dataBytes) {
        // The last writes reach the file at close, whose answer the IOProc
        // does not pass on: the storage system kept the reason.
        if (LastWriteBehindError() != 0) throw ToolError(kExitError, "cannot write the output: " + WriteFailure());
        throw ToolError(kExitError, "the output holds " + std::to_string(size) + " bytes, not the " +
                                        std::to_string(WDF_FILE_HEADER_SIZE + dataBytes) + " written");
    }
    std::vector<char> name = MutableName(path);
    MMIOINFO info{};
    HMMIO h = mmioOpen(name.data(), &info, MMIO_READ | MMIO_NOIDENTIFY);
    if (h == nullptr) throw ToolError(kExitError, "cannot read back the output");
    uint8_t header[WDF_FILE_HEADER_SIZE] = {};
    const LONG lGot = mmioRead(h, reinterpret_cast<char *>(header), WDF_FILE_HEADER_SIZE);
    mmioClose(h, 0);
    if (lGot != static_cast<LONG>(WDF_FILE_HEADER_SIZE) || !WdfCheckFileHeader(header, WDF_FILE_HEADER_SIZE) ||
        WdfGetLe32(header + 40) != dataBytes) {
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
    ::close(safe.ReleaseFd());  // the IOProc opens it by name
    uint64_t framesDone = 0;
    unsigned padFrames = 0;
    ForgetWriteBehindError();
    {
        WdfWriter writer(safe.tempPath(), opt.quality);
        writer.SetHeader(channels, source.rate(), bits, sourceFrames * frameBytes);
        const size_t blockBytes = opt.blockBytes;
        const size_t framesPerBlock = blockBytes / frameBytes;
        // Room for one extra group, for the padding at the end.
        std::vector<uint8_t> pcm(kBlocksPerRead * blockBytes + GroupBytes(bits));
        for (;;) {
            const size_t got = source.Read(pcm.data(), kBlocksPerRead * framesPerBlock, channels, bits);
            size_t bytes = got * frameBytes;
            framesDone += got;
            const bool fLast = got < kBlocksPerRead * framesPerBlock;
            if (fLast && bytes % GroupBytes(bits) != 0) {
                // Repeat the last frame up to the next whole group, so that
                // the encoder leaves no sample out.
                const size_t padded = (bytes / GroupBytes(bits) + 1) * GroupBytes(bits);
                padFrames = static_cast<unsigned>((padded - bytes) / frameBytes);
                for (size_t at = bytes; at < padded; at += frameBytes) {
                    std::copy_n(pcm.data() + bytes - frameBytes, frameBytes, pcm.data() + at);
                }
                bytes = padded;
            }
            for (size_t at = 0; at < bytes; at += blockBytes) {
                const size_t n = std::min(blockBytes, bytes - at);
                // A source of unknown length (a pipe) is stopped at the limit.
                const uint64_t fileBytes = WDF_FILE_HEADER_SIZE + writer.dataBytes() + BlockSizeFor(n, bits);
                if (fileBytes > kMaxWdfFileBytes) TooLarge(fileBytes, true);
                writer.WriteBlock(pcm.data() + at, n, bits);
            }
            progress.fetch_add(got * source.channels() * 2, std::memory_order_relaxed);
            if (fLast) break;
        }
        const uint64_t dataBytes = writer.dataBytes();
        writer.Close();
        CheckWrittenFile(safe.tempPath(), dataBytes);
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
    if (options.quality > WDF_ENCODER_MAX_LEVEL) {
        throw ToolError(kExitError, "--quality must lie from 0 to " + std::to_string(WDF_ENCODER_MAX_LEVEL));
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
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        EncodeJob job{options.inputs[i], plan.outputs[i], options, options.inputs.size() > 1, &padding};
        tasks.emplace_back([job](std::atomic<uint64_t> &progress) { return EncodeOne(job, progress); });
        std::error_code ec;
        const auto size = IsStandardInput(options.inputs[i]) ? 0 : std::filesystem::file_size(options.inputs[i], ec);
        sizes.push_back(ec ? 0 : size);
    }
    const int status = RunFileTasks(tasks, options.inputs, sizes, options.jobs);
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
