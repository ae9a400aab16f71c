// Outputs that are not regular files: a FIFO (or a device such as
// /dev/null) is written in place, never replaced by a renamed file, with
// the streams that standard output gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <tuple>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

Bytes DrainFifo(const std::string &path) {
    Bytes bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    return bytes;
}

TEST(StreamTarget, DecodeIntoAFifoKeepsTheFifo) {
    TempDir dir;
    const std::string input = std::string(WDF_SOURCE_DIR) + "/samples/tones.wdf";
    const std::string fifo = dir.file("out.raw");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "with -f" : "without -f");
        Bytes received;
        std::thread reader([&] { received = DrainFifo(fifo); });
        std::vector<std::string> args = {"decode", input, "-o", fifo, "-q"};
        if (force) args.push_back("-f");
        ToolRun run = RunTool(args);
        // Should the tool not have opened the FIFO, release the reader.
        int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) ::close(unblock);
        reader.join();

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "the FIFO was replaced";
        EXPECT_EQ(received, DecodeFileBlocks(ReadHostFile(input), 2, 16));
        EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
    }
}

TEST(StreamTarget, EncodeRefusesAFifo) {
    TempDir dir;
    const std::string fifo = dir.file("out.wdf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string input = std::string(WDF_SOURCE_DIR) + "/samples/tones.wav";
    std::thread reader([&] { DrainFifo(fifo); });
    ToolRun run = RunTool({"encode", input, "-o", fifo, "-q"});
    int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
    reader.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

}  // namespace
}  // namespace wdftest

namespace wdftest {
namespace {

bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

uint32_t Be32At(const Bytes &b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The PCM of an AIFF stream as the read path delivers it: its COMM chunk
// must give the format and the frames, its SSND chunk the samples.
Bytes PcmOfAiff(const Bytes &aiff, uint16_t channels, uint16_t bits) {
    EXPECT_GE(aiff.size(), 54U);
    if (aiff.size() < 54) return {};
    EXPECT_EQ(std::string(aiff.begin(), aiff.begin() + 4), "FORM");
    EXPECT_EQ(Be32At(aiff, 4), aiff.size() - 8) << "FORM size";
    EXPECT_EQ(std::string(aiff.begin() + 8, aiff.begin() + 16), "AIFFCOMM");
    EXPECT_EQ((aiff[20] << 8) | aiff[21], channels);
    EXPECT_EQ((aiff[26] << 8) | aiff[27], bits);
    EXPECT_EQ(std::string(aiff.begin() + 38, aiff.begin() + 42), "SSND");
    const uint32_t dataBytes = Be32At(aiff, 42) - 8;
    EXPECT_EQ(Be32At(aiff, 22), dataBytes / (channels * bits / 8)) << "frames";
    return AiffSamplesAsPcm(aiff, 54, 54 + size_t{dataBytes}, bits);
}

// The samples of a stream of any type, decoded by a host program: for the
// types libsndfile writes as it goes (FLAC, AU, Ogg) there is nothing to
// parse by hand.
std::optional<Bytes> PcmByFfmpeg(const std::string &file, uint16_t channels) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string raw = file + ".s16";
    const std::string command = "ffmpeg -v error -y -i '" + file + "' -f s16le -ac " + std::to_string(channels) + " '" +
                                raw + "' </dev/null";
    if (std::system(command.c_str()) != 0) return Bytes{};
    return ReadHostFile(raw);
}

enum class Check { Wav, Aiff, Raw, Lossless, Lossy };

struct StreamCase {
    const char *name;
    const char *fifoName;  // for the FIFO target
    std::vector<std::string> options;
    const char *magic;
    Check check;
};

const StreamCase kStreams[] = {
    {"wav_by_name", "out.wav", {}, "RIFF", Check::Wav},
    {"aiff_by_name", "out.aiff", {}, "FORM", Check::Aiff},
    {"flac_by_name", "out.flac", {}, "fLaC", Check::Lossless},
    {"au_by_name", "out.au", {}, ".snd", Check::Lossless},
    {"raw_by_name", "out.raw", {}, nullptr, Check::Raw},
    {"ogg_by_name", "out.ogg", {}, "OggS", Check::Lossy},
    {"flac_by_type", "out", {"-t", "flac"}, "fLaC", Check::Lossless},
    {"aiff_by_type", "out", {"-t", "aiff"}, "FORM", Check::Aiff},
    {"wav_without_either", "out", {}, "RIFF", Check::Wav},
};

enum class Target { Fifo, StandardOutput };

class Streams : public testing::TestWithParam<std::tuple<StreamCase, Target>> {};

// Every type that can stream arrives whole in a FIFO and on standard
// output: WAV and AIFF with the true length in their header, the others as
// libsndfile writes them to a pipe.
TEST_P(Streams, EveryStreamableTypeArrivesWhole) {
    const auto &[c, target] = GetParam();
    TempDir dir;
    // 8-bit mono and 16-bit stereo: both sample widths and both sign conventions.
    for (uint16_t bits : {uint16_t{16}, uint16_t{8}}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const uint16_t channels = bits == 16 ? 2 : 1;
        std::vector<Bytes> blocks;
        for (uint32_t i = 0; i < 3; ++i) blocks.push_back(EncodeBlock(MakePcm(bits, channels, 4096, 10 + i), channels, bits));
        const Bytes file = MakeWdfFile(channels, 8000, bits, blocks);
        const std::string input = dir.file("in" + std::to_string(bits) + ".wdf");
        WriteHostFile(input, file);
        const Bytes expected = DecodeFileBlocks(file, channels, bits);

        Bytes received;
        int status = -1;
        std::vector<std::string> args{"decode", input};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (target == Target::Fifo) {
            const std::string fifo = dir.file(std::to_string(bits) + c.fifoName);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            FifoPeer reader = FifoPeer::Drain(fifo);
            args.insert(args.end(), {"-o", fifo});
            ToolRun run = RunTool(args);
            reader.Finish();
            EXPECT_TRUE(std::filesystem::is_fifo(fifo));
            EXPECT_TRUE(run.err.empty()) << run.err;
            status = run.status;
            received = reader.received();
        } else {
            // Standard output has no name: the type comes from -t.
            const std::string ext = std::filesystem::path(c.fifoName).extension().string();
            if (c.options.empty() && !ext.empty()) args.insert(args.end(), {"-t", ext.substr(1)});
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            args.insert(args.end(), {"-o", "-"});
            const pid_t pid = StartTool(args, "", dir.file("err"), "/dev/null", fds[1]);
            close(fds[1]);
            uint8_t buffer[65536];
            ssize_t n;
            while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
            close(fds[0]);
            status = WaitTool(pid);
            EXPECT_TRUE(ReadText(dir.file("err")).empty()) << ReadText(dir.file("err"));
        }
        ASSERT_EQ(status, 0);
        if (c.magic != nullptr) {
            ASSERT_GE(received.size(), 4U);
            EXPECT_EQ(std::string(received.begin(), received.begin() + 4), c.magic);
        }
        switch (c.check) {
        case Check::Wav: {
            EXPECT_EQ(GetLe32At(received, 40), expected.size()) << "the header's length";
            EXPECT_TRUE(ParseWav(received).data == expected);
            break;
        }
        case Check::Aiff:
            EXPECT_TRUE(PcmOfAiff(received, channels, bits) == expected);
            break;
        case Check::Raw:
            EXPECT_TRUE(received == expected);
            break;
        case Check::Lossy: {
            // libsndfile reads it back whole (ffmpeg and sox drop the end
            // of a stream this short, whoever wrote it).
            const std::string saved = dir.file("received" + std::to_string(bits));
            WriteHostFile(saved, received);
            ToolRun cmp = RunTool({"compare", saved, input});
            EXPECT_EQ(cmp.status, 0) << cmp.err;
            EXPECT_TRUE(Contains(cmp.out, "compared    " + std::to_string(expected.size() / (channels * bits / 8)) + " frames"))
                << cmp.out;
            break;
        }
        case Check::Lossless: {
            const std::string saved = dir.file("received" + std::to_string(bits));
            WriteHostFile(saved, received);
            const std::optional<Bytes> decoded = PcmByFfmpeg(saved, channels);
            if (!decoded) GTEST_SKIP() << "ffmpeg is not installed: the samples of this stream cannot be read back";
            // ffmpeg gives 16-bit samples; 8-bit ones are their top byte.
            Bytes want;
            for (uint8_t u : expected) {
                if (bits == 8) {
                    want.push_back(0);
                    want.push_back(static_cast<uint8_t>(u ^ 0x80));
                }
            }
            if (bits == 16) want = expected;
            EXPECT_TRUE(*decoded == want) << decoded->size() << " bytes, not " << want.size();
            break;
        }
        }
    }
}

// Names the rows in the test's output.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Types, Streams,
                         testing::Combine(testing::ValuesIn(kStreams), testing::Values(Target::Fifo, Target::StandardOutput)),
                         [](const testing::TestParamInfo<std::tuple<StreamCase, Target>> &row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) == Target::Fifo ? "_fifo" : "_stdout");
                         });

// CAF, W64 and RF64 complete their headers by seeking back: a stream of
// them is refused before anything reaches it.
TEST(StreamTarget, TypesThatSeekBackAreRefused) {
    TempDir dir;
    const std::string input = std::string(WDF_SOURCE_DIR) + "/samples/tones.wdf";
    for (const char *type : {"caf", "w64", "rf64"}) {
        SCOPED_TRACE(type);
        ToolRun toStdout = RunTool({"decode", "-t", type, input, "-o", "-"});
        EXPECT_EQ(toStdout.status, 2);
        EXPECT_TRUE(Contains(toStdout.err, "cannot be streamed")) << toStdout.err;
        EXPECT_TRUE(toStdout.out.empty());
        const std::string fifo = dir.file(std::string("out.") + type);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        FifoPeer reader = FifoPeer::Drain(fifo);
        ToolRun toFifo = RunTool({"decode", input, "-o", fifo});
        reader.Finish();
        EXPECT_EQ(toFifo.status, 2);
        EXPECT_TRUE(Contains(toFifo.err, "cannot be streamed")) << toFifo.err;
        EXPECT_TRUE(reader.received().empty());
        // A file of the type is fine.
        EXPECT_EQ(RunTool({"decode", "-t", type, input, "-o", dir.file(std::string("f.") + type)}).status, 0);
    }
}

// A character device takes the output in place, with no extension needed.
TEST(StreamTarget, DevNullTakesEveryStreamableType) {
    const std::string input = std::string(WDF_SOURCE_DIR) + "/samples/tones.wdf";
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, {"-t", "flac"}, {"-t", "aiff"}, {"-t", "ogg"}, {"-f"}}) {
        std::vector<std::string> args{"decode", input, "-o", "/dev/null"};
        args.insert(args.end(), options.begin(), options.end());
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    }
}

// The stream's length comes from a walk of the block headers, not from a
// decode of the whole file first: when its header reaches the reader, the
// tool has read a small part of the file.
TEST(StreamTarget, AStreamBeginsBeforeTheFileIsDecoded) {
    TempDir dir;
    // 40 blocks of a million zero codes each: 50 MB of blocks, 160 MB of PCM.
    constexpr uint32_t kCodes = 1U << 20;
    Bytes block = MakeBlockHeader({"PACK", 0, 0, kCodes, kCodes / 4});
    block.resize(16 + kCodes + kCodes / 4, 0);
    const std::vector<Bytes> blocks(40, block);
    WriteHostFile(dir.file("long.wdf"), MakeWdfFile(1, 44100, 16, blocks));
    const uint64_t fileBytes = std::filesystem::file_size(dir.file("long.wdf"));

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = StartTool({"decode", dir.file("long.wdf"), "-o", "-"}, "", dir.file("err"), "/dev/null", fds[1]);
    close(fds[1]);
    uint8_t header[44];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = read(fds[0], header + got, sizeof header - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ASSERT_EQ(got, sizeof header);
    EXPECT_EQ(GetLe32At(Bytes(header, header + 44), 40), 40ULL * 4 * kCodes);
    // The tool now waits on the full pipe; what it has read so far:
    const std::string io = ReadText("/proc/" + std::to_string(pid) + "/io");
    close(fds[0]);
    WaitTool(pid);
    const size_t at = io.find("rchar: ");
    if (at == std::string::npos) GTEST_SKIP() << "this host does not tell what a process read (/proc/PID/io)";
    const uint64_t read = std::strtoull(io.c_str() + at + 7, nullptr, 10);
    EXPECT_LT(read, fileBytes / 4) << "the tool read " << read << " of " << fileBytes << " bytes before streaming";
}

}  // namespace
}  // namespace wdftest
