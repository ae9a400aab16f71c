// The mounted files against what wdf decode writes: sizes from stat, whole
// files with cmp, pieces with dd, and the readers of real programs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sys/stat.h>

#include "mount_harness.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// Builds a directory of WDF files, decodes each with the command line tool into a second
// directory, and only then mounts the first, so the fixture hands each test two trees that should
// agree. The tests read a mounted path and hold it against the decoded file of the same name. The
// format tests also check values written by hand in a table. Since the names tie the trees and
// tables together, a file renamed in the source list must be renamed in the tables too.
std::string Sample(const std::string &name) { return std::string(WDF_SOURCE_DIR) + "/samples/" + name; }
std::string Corpus(const std::string &name) { return std::string(WDF_SOURCE_DIR) + "/fuzz/corpus/fuzz_ioproc/" + name; }

// A source file and the name it takes under the mount.
struct SourceFile {
    std::string name;
    // The source name with its extension replaced by a lower-case ".wav", and also the name of the
    // decoded file in expected_.
    std::string mountedName;
    Bytes bytes;
};

// Every kind of file the mount shows: both sample widths and channel
// counts, PAC2 blocks, blocks from 64 bytes to 1 MiB, damage of each kind,
// no audio at all, and a WDF file named as a WAV file.
std::vector<SourceFile> ShownFiles() {
    const Bytes pcm1 = MakePcm(16, 2, 4096, 11), pcm2 = MakePcm(16, 2, 4096, 12);
    // The bad block sits between two good ones made from different seeds, so the decoder has to go
    // on behind it, and a lost or repeated block changes the bytes.
    const Bytes rejected = MakeWdfFile(2, 44100, 16,
                                       {EncodeBlock(pcm1, 2, 16), MakeBlock({"XXXX", 0, 0, 64, 0}, Bytes(64, 0x33)),
                                        EncodeBlock(pcm2, 2, 16)});
    // Four blocks with the last 100 bytes of the file cut off, so the file ends before its last
    // block does.
    Bytes truncated = MakeEncodedWdf(1, 22050, 16, 4, 4096, 21);
    truncated.resize(truncated.size() - 100);
    return {
        {"tones.wdf", "tones.wav", ReadHostFile(Sample("tones.wdf"))},
        {"melody8.wdf", "melody8.wav", ReadHostFile(Sample("melody8.wdf"))},
        {"mono16.wdf", "mono16.wav", MakeEncodedWdf(1, 22050, 16, 7, 4096, 1)},
        {"stereo8.wdf", "stereo8.wav", MakeEncodedWdf(2, 11025, 8, 5, 4096, 2)},
        {"mono8.wdf", "mono8.wav", MakeEncodedWdf(1, 8000, 8, 9, 1000, 3)},
        {"small-blocks.wdf", "small-blocks.wav", MakeEncodedWdf(2, 48000, 16, 300, 64, 4)},
        {"large-blocks.wdf", "large-blocks.wav", MakeEncodedWdf(2, 44100, 16, 3, 1 << 20, 5)},
        {"pac2.wdf", "pac2.wav", ReadHostFile(Corpus("stereo16_pac2"))},
        {"rejected.wdf", "rejected.wav", rejected},
        {"truncated.wdf", "truncated.wav", truncated},
        {"no-audio.wdf", "no-audio.wav", MakeWdfFile(2, 44100, 16, {})},
        {"side-a.WAV", "side-a.wav", MakeEncodedWdf(2, 44100, 16, 4, 4096, 6)},
    };
}

class MountedFiles : public testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs,
    // possibly with mount_ null.
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        for (const SourceFile &f : ShownFiles()) {
            WriteHostFile(source_.file(f.name), f.bytes);
            // Damaged files pass this check as well: it asks whether an output file exists, not
            // how the tool exited.
            const std::optional<Bytes> decoded = DecodedByTool(source_.file(f.name));
            ASSERT_TRUE(decoded) << f.name << ": wdf decode wrote nothing";
            WriteHostFile(expected_.file(f.mountedName), *decoded);
            files_.push_back(f);
        }
        mount_ = std::make_unique<Mount>(source_.path().string());
        ASSERT_TRUE(mount_->ok()) << mount_->error();
    }
    void TearDown() override {
        if (HasFailure() && mount_) {
            // Waiting 0 seconds only polls, so a status of -1 means the daemon still runs. The log
            // has to be read before the reset below, while the Mount that knows its path exists.
            std::cerr << "daemon status " << mount_->WaitForExit(0) << ", log:\n" << mount_->log();
        }
        mount_.reset();
    }

    // Members are destroyed in reverse order, so mount_, declared last, goes before the directory
    // it serves.
    TempDir source_, expected_;
    std::vector<SourceFile> files_;
    std::unique_ptr<Mount> mount_;
};

TEST_F(MountedFiles, AreByteForByteWhatDecodeWritesWithTheirSizeKnownAtStat) {
    for (const SourceFile &f : files_) {
        SCOPED_TRACE(f.name);
        struct stat st {};
        // The size is asked for before this test reads any byte of the file, so it cannot come
        // from an earlier read here.
        ASSERT_EQ(::stat(mount_->path(f.mountedName).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), fs::file_size(expected_.file(f.mountedName)));
        const ProgramRun cmp = RunProgram({"cmp", expected_.file(f.mountedName), mount_->path(f.mountedName)});
        EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    }
}

// dd at offsets that matter (the header's end, block boundaries, the last
// byte, past the end) and at random ones, against the decoded file.
TEST_F(MountedFiles, DdAtAnyOffsetAndLengthReadsTheDecodedBytes) {
    if (!HaveProgram("dd")) GTEST_SKIP() << "dd is not installed";
    struct Row {
        const char *mountedName;
        // Used only to choose offsets. It should match the file's real block size, but a wrong
        // value would move the pieces off the boundaries without failing the test.
        uint64_t blockPcm;  // PCM bytes of each block
    };
    const Row rows[] = {{"mono8.wav", 1000}, {"small-blocks.wav", 64}, {"large-blocks.wav", 1 << 20}, {"tones.wav", 4096}};
    // The fixed seed gives the same pieces on each run, so a failure can be repeated.
    std::mt19937_64 random(17);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mountedName);
        const Bytes expected = ReadHostFile(expected_.file(row.mountedName));
        const uint64_t size = expected.size();
        // {43, 2} takes the last header byte with the first audio byte, {size - 10, 100} must give
        // just 10 bytes, and {size, 10} none.
        std::vector<std::pair<uint64_t, uint64_t>> pieces = {
            {0, 1}, {0, 44}, {43, 2}, {44, 1}, {size - 1, 1}, {size - 10, 100}, {size, 10}, {0, size}};
        // Up to three boundaries that lie inside the file. The large file has three blocks of 1
        // MiB, so its third boundary equals the size and the loop stops after two.
        for (uint64_t k = 1; k <= 3 && 44 + k * row.blockPcm < size; ++k) {
            const uint64_t boundary = 44 + k * row.blockPcm;
            pieces.push_back({boundary - 1, 2});
            // Covers a whole block and three bytes on either side. With 1000-byte blocks the first
            // boundary is 1044: the piece starts at 1041, is 1006 long and ends at 2047, three
            // bytes past the boundary at 2044.
            pieces.push_back({boundary - 3, row.blockPcm + 6});
        }
        for (int i = 0; i < 12; ++i) {
            const uint64_t offset = random() % size;
            pieces.push_back({offset, 1 + random() % std::min<uint64_t>(size, 300000)});
        }
        for (const auto &[offset, length] : pieces) {
            // The two iflag values make skip and count mean bytes instead of blocks of bs, so dd
            // starts at the exact offset while still reading in large units.
            const ProgramRun dd = RunProgram({"dd", "if=" + mount_->path(row.mountedName), "bs=65536",
                                              "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(offset),
                                              "count=" + std::to_string(length), "status=none"});
            ASSERT_EQ(dd.status, 0) << dd.err;
            const uint64_t end = std::min(size, offset + length);
            // Both ends are held to the size, so a piece that starts at or runs over the end gives
            // a valid, perhaps empty, range.
            const std::string want(expected.begin() + static_cast<long>(std::min(offset, size)),
                                   expected.begin() + static_cast<long>(end));
            // Comparing inside EXPECT_TRUE keeps the audio bytes out of the failure message, which
            // gives the two sizes instead.
            EXPECT_TRUE(dd.out == want) << "dd of " << length << " bytes at " << offset << " gives " << dd.out.size()
                                        << " bytes, " << want.size() << " expected, or other bytes";
        }
    }
}

// Many more pieces through pread, the call players make.
TEST_F(MountedFiles, PreadAtRandomOffsetsReadsTheDecodedBytes) {
    std::mt19937_64 random(23);
    for (const SourceFile &f : files_) {
        SCOPED_TRACE(f.name);
        const Bytes expected = ReadHostFile(expected_.file(f.mountedName));
        // One descriptor serves all 300 reads, so they jump back and forth within a single open
        // file.
        const int fd = ::open(mount_->path(f.mountedName).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> buffer(200000);
        for (int i = 0; i < 300; ++i) {
            // The offset can equal the size, where pread must return 0. It is never larger, so the
            // subtraction for want below cannot wrap.
            const uint64_t offset = random() % (expected.size() + 1);
            const size_t length = 1 + random() % buffer.size();
            const ssize_t got = ::pread(fd, buffer.data(), length, static_cast<off_t>(offset));
            const size_t want = static_cast<size_t>(std::min<uint64_t>(length, expected.size() - offset));
            // There is no loop around pread: a read that comes back short before the end of the
            // file is a failure.
            ASSERT_EQ(got, static_cast<ssize_t>(want)) << "at " << offset;
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, expected.begin() + static_cast<long>(offset)))
                << "at " << offset << ", " << length << " bytes";
        }
        ::close(fd);
    }
}

// --- Real programs read the mounted files ---

struct Format {
    const char *mountedName;
    unsigned channels, rate, bits;
};
// Written out by hand and not taken from the decoded files, so a header that is wrong in both the
// mount and wdf decode still fails.
const Format kFormats[] = {{"tones.wav", 2, 44100, 16}, {"melody8.wav", 1, 22050, 8}, {"stereo8.wav", 2, 11025, 8},
                           {"pac2.wav", 2, 22050, 16}};

// Data bytes divided by the bytes of one frame: 4096 bytes of 16-bit stereo at 4 bytes a frame are
// 1024 frames. The header must give at least one whole byte per frame, or the division is by zero.
uint64_t FramesOf(const Bytes &wav) {
    const WavData data = ParseWav(wav);
    return data.data.size() / (data.channels * data.bits / 8);
}

TEST_F(MountedFiles, SoxiReadsFormatAndLength) {
    if (!HaveProgram("soxi")) GTEST_SKIP() << "soxi (package sox) is not installed";
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.mountedName);
        const uint64_t frames = FramesOf(ReadHostFile(expected_.file(f.mountedName)));
        const ProgramRun run = RunProgram({"soxi", mount_->path(f.mountedName)});
        ASSERT_EQ(run.status, 0) << run.err;
        // The text includes soxi's column padding. The newline behind the number keeps 1 from
        // matching the start of 16.
        EXPECT_NE(run.out.find("Channels       : " + std::to_string(f.channels) + "\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Sample Rate    : " + std::to_string(f.rate) + "\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Precision      : " + std::to_string(f.bits) + "-bit\n"), std::string::npos) << run.out;
        // The " = " in front keeps the count from matching the tail of a longer number.
        EXPECT_NE(run.out.find(" = " + std::to_string(frames) + " samples"), std::string::npos) << run.out;
    }
}

TEST_F(MountedFiles, FfprobeReadsTheFormatAndFfmpegTheSameAudio) {
    if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) GTEST_SKIP() << "ffprobe and ffmpeg (package ffmpeg) are not installed";
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.mountedName);
        const uint64_t frames = FramesOf(ReadHostFile(expected_.file(f.mountedName)));
        const ProgramRun probe = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                             "stream=codec_name,channels,sample_rate,duration_ts", "-of",
                                             "default=noprint_wrappers=1", mount_->path(f.mountedName)});
        ASSERT_EQ(probe.status, 0) << probe.err;
        // WAV stores 8-bit samples unsigned and 16-bit samples signed, low byte first, and ffprobe
        // names the codec accordingly.
        const std::string codec = f.bits == 8 ? "pcm_u8" : "pcm_s16le";
        // ffprobe prints fields in its own order, not the order asked for, so sample_rate stands
        // before channels here. The time base of a WAV stream is one sample period, which makes
        // duration_ts the frame count.
        const std::string want = "codec_name=" + codec + "\nsample_rate=" + std::to_string(f.rate) +
                                 "\nchannels=" + std::to_string(f.channels) + "\nduration_ts=" + std::to_string(frames) +
                                 "\n";
        EXPECT_EQ(probe.out, want);
        // ffmpeg decodes the whole of both files to the same samples.
        const ProgramRun mounted = RunProgram({"ffmpeg", "-v", "error", "-i", mount_->path(f.mountedName), "-f", "md5", "-"});
        const ProgramRun decoded = RunProgram({"ffmpeg", "-v", "error", "-i", expected_.file(f.mountedName), "-f", "md5", "-"});
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        EXPECT_EQ(mounted.out, decoded.out);
        // Without this, two runs that both printed nothing would count as equal.
        EXPECT_NE(mounted.out.find("MD5="), std::string::npos) << mounted.out;
    }
}

// A Python interpreter that has the soundfile module, or "".
std::string PythonWithSoundfile() {
    // The python3 found first in PATH may belong to an environment without the module, while the
    // system's interpreter has it, so both are tried.
    for (const char *python : {"python3", "/usr/bin/python3"}) {
        if (RunProgram({python, "-c", "import soundfile"}).status == 0) return python;
    }
    return "";
}

TEST_F(MountedFiles, PythonSoundfileReadsTheSamples) {
    const std::string python = PythonWithSoundfile();
    if (python.empty()) GTEST_SKIP() << "no python3 with the soundfile module (package python3-soundfile)";
    // The first argument is the mounted file, the second the decoded one. Shapes are compared
    // first, so the sample comparison runs only on arrays of equal size. always_2d gives mono
    // files a channel column too.
    const char *script =
        "import sys, soundfile as sf\n"
        "info = sf.info(sys.argv[1])\n"
        "a, _ = sf.read(sys.argv[1], dtype='int16', always_2d=True)\n"
        "b, _ = sf.read(sys.argv[2], dtype='int16', always_2d=True)\n"
        "print(info.frames, info.samplerate, info.channels, info.subtype, a.shape == b.shape and (a == b).all())\n";
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.mountedName);
        const uint64_t frames = FramesOf(ReadHostFile(expected_.file(f.mountedName)));
        const ProgramRun run = RunProgram({python, "-c", script, mount_->path(f.mountedName), expected_.file(f.mountedName)});
        ASSERT_EQ(run.status, 0) << run.err;
        // The final True is the script's verdict on the samples; the fields before it come from
        // the mounted file's header.
        EXPECT_EQ(run.out, std::to_string(frames) + " " + std::to_string(f.rate) + " " + std::to_string(f.channels) +
                               (f.bits == 8 ? " PCM_U8" : " PCM_16") + " True\n");
    }
}

}  // namespace
}  // namespace wdftest
