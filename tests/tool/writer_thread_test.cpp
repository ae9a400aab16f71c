// Decoded PCM goes to its output through a writer thread and a ring of
// large buffers: what arrives is what was decoded, in order, however the
// read path's writes fall across the buffers, and a write that fails on
// that thread ends the command with the words and status it always had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

// Blocks of very different lengths, so that writes of a few bytes and
// writes longer than a whole buffer (1 MiB) meet buffer ends at every
// offset: a run of tiny blocks, blocks of several MiB, a run of 4 KiB
// ones, and lengths that are no power of two. About 14 MiB of PCM, more
// than the ring holds at once.
Bytes MixedBlocksFile(uint16_t channels, uint16_t bits) {
    const size_t group = bits == 16 ? 16 : 8;  // the encoder's unit
    const std::vector<std::pair<size_t, size_t>> runs = {
        {300, group},  {1, (5U << 20) + 3 * group}, {40, 7 * group}, {1, 3U << 20},
        {200, 4096},   {1, (2U << 20) - group},     {3, 333 * group}, {1, (3U << 20) + group},
    };
    std::vector<Bytes> blocks;
    uint32_t seed = 1;
    for (const auto &[count, bytes] : runs) {
        for (size_t i = 0; i < count; ++i) blocks.push_back(EncodeBlock(MakePcm(bits, channels, bytes, seed++), channels, bits));
    }
    return MakeWdfFile(channels, 44100, bits, blocks);
}

// Signed big-endian AIFF samples as the read path's PCM.
Bytes PcmOfAiffData(const Bytes &aiff, uint16_t bits) { return AiffSamplesAsPcm(aiff, 54, aiff.size(), bits); }

// Reads a pipe to its end.
Bytes ReadAll(int fd) {
    Bytes bytes;
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

enum class Target { File, StandardOutput, Fifo };
enum class Check { Wav, Raw, Aiff };

TEST(WriterThread, ManySmallAndLargeWritesArriveWholeAndInOrder) {
    struct Row {
        const char *name;
        Target target;
        const char *type;  // -t
        Check check;
    };
    const Row rows[] = {
        {"wav file (libsndfile)", Target::File, "wav", Check::Wav},
        {"raw file (libsndfile)", Target::File, "raw", Check::Raw},
        {"wav on standard output (own header)", Target::StandardOutput, "wav", Check::Wav},
        {"aiff on standard output (samples swapped)", Target::StandardOutput, "aiff", Check::Aiff},
        {"raw on standard output (libsndfile)", Target::StandardOutput, "raw", Check::Raw},
        {"wav into a FIFO", Target::Fifo, "wav", Check::Wav},
    };
    TempDir dir;
    for (const auto &[channels, bits] : {std::pair<uint16_t, uint16_t>{2, 16}, {1, 8}}) {
        const Bytes file = MixedBlocksFile(channels, bits);
        const std::string input = dir.file("mixed" + std::to_string(bits) + ".wdf");
        WriteHostFile(input, file);
        const Bytes expected = DecodeFileBlocks(file, channels, bits);
        ASSERT_GT(expected.size(), 12U << 20);
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(bits) + "-bit");
            Bytes received;
            int status = -1;
            const std::vector<std::string> args = {"decode", "-q", "-f", "-t", row.type, input, "-o"};
            if (row.target == Target::File) {
                const std::string out = dir.file(std::string("out.") + row.type);
                std::vector<std::string> all = args;
                all.push_back(out);
                const ToolRun run = RunTool(all);
                EXPECT_EQ(run.err, "");
                status = run.status;
                received = ReadHostFile(out);
            } else if (row.target == Target::Fifo) {
                const std::string fifo = dir.file("out.fifo");
                fs::remove(fifo);
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                FifoPeer reader = FifoPeer::Drain(fifo);
                std::vector<std::string> all = args;
                all.push_back(fifo);
                const ToolRun run = RunTool(all);
                reader.Finish();
                EXPECT_EQ(run.err, "");
                status = run.status;
                received = reader.received();
            } else {
                int fds[2];
                ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
                std::vector<std::string> all = args;
                all.push_back("-");
                const pid_t pid = StartTool(all, "", dir.file("err"), "/dev/null", fds[1]);
                close(fds[1]);
                received = ReadAll(fds[0]);
                close(fds[0]);
                status = WaitTool(pid);
                EXPECT_EQ(ReadText(dir.file("err")), "");
            }
            ASSERT_EQ(status, 0);
            switch (row.check) {
            case Check::Wav: {
                const WavData wav = ParseWav(received);
                EXPECT_EQ(wav.data.size(), expected.size());
                EXPECT_TRUE(wav.data == expected) << "the samples differ";
                break;
            }
            case Check::Raw:
                EXPECT_EQ(received.size(), expected.size());
                EXPECT_TRUE(received == expected) << "the samples differ";
                break;
            case Check::Aiff:
                EXPECT_EQ(received.size(), 54 + expected.size());
                EXPECT_TRUE(PcmOfAiffData(received, bits) == expected) << "the samples differ";
                break;
            }
        }
    }
}

// 32 MiB of PCM from 10 MB of zero-code blocks: more than the ring, a
// pipe and the small file system below hold.
std::string WriteLongFile(const TempDir &dir, const std::string &name) {
    constexpr uint32_t kCodes = 1U << 20;
    Bytes block = MakeBlockHeader({"PACK", 0, 0, kCodes, kCodes / 4});
    block.resize(16 + kCodes + kCodes / 4, 0);
    const std::string path = dir.file(name);
    WriteHostFile(path, MakeWdfFile(1, 44100, 16, std::vector<Bytes>(8, block)));
    return path;
}

// A 4 MiB tmpfs mounted for the test's life, where this user may mount.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string &path) : path_(path) {
        fs::create_directories(path);
        fMounted_ = mount("wdf-test", path.c_str(), "tmpfs", 0, "size=4m") == 0;
    }
    ~SmallFileSystem() {
        if (fMounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return fMounted_; }

private:
    std::string path_;
    bool fMounted_ = false;
};

// A full device or file system behind the output: the writer thread's
// ENOSPC comes back as the message the writer gives, status 2, and the
// unfinished file is removed. With -j, every file's writer says so.
TEST(WriterThread, AFullDeviceIsReportedWithTheWritersWords) {
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
    TempDir dir;
    const std::string input = WriteLongFile(dir, "long.wdf");
    struct Row {
        const char *name;
        std::vector<std::string> args;
        bool fStdoutFull;
        const char *words;
    };
    const Row rows[] = {
        {"/dev/full named as the output", {"decode", input, "-o", "/dev/full"}, false,
         "long.wdf: cannot write /dev/full: No space left on device"},
        {"wav to standard output", {"decode", input, "-o", "-"}, true,
         "long.wdf: cannot write standard output: No space left on device"},
        {"raw to standard output (libsndfile)", {"decode", "-t", "raw", input, "-o", "-"}, true,
         "long.wdf: cannot write the output: No space left on device"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string err = dir.file("err");
        const int status = WaitTool(StartTool(row.args, row.fStdoutFull ? "/dev/full" : "", err));
        EXPECT_EQ(status, 2);
        const std::string text = ReadText(err);
        EXPECT_TRUE(Contains(text, row.words)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }

    SmallFileSystem small(dir.file("small"));
    if (!small.mounted()) GTEST_SKIP() << "this user cannot mount a small tmpfs (" << std::strerror(errno) << ")";
    const std::string input2 = dir.file("long2.wdf");
    fs::copy_file(input, input2);
    // Uncompressed types: FLAC would fit the zeros into the room left.
    for (const char *type : {"wav", "w64", "raw"}) {
        SCOPED_TRACE(std::string("a full file system, ") + type);
        const ToolRun run = RunTool({"decode", "-q", "-j", "2", "-t", type, input, input2, "-o", dir.file("small") + "/"});
        EXPECT_EQ(run.status, 2);
        for (const char *name : {"long.wdf", "long2.wdf"}) {
            EXPECT_TRUE(Contains(run.err, std::string(name) + ": cannot write the output: No space left on device")) << run.err;
        }
        EXPECT_TRUE(fs::is_empty(dir.file("small"))) << "an unfinished output was left";
    }
}

// The reader goes away after 100 bytes (as `| head -c 100`): EPIPE on the
// writer thread ends the command at once with the words of today.
TEST(WriterThread, AClosedReaderEndsTheCommand) {
    TempDir dir;
    const std::string input = WriteLongFile(dir, "long.wdf");
    struct Row {
        const char *name;
        const char *type;
        bool fFifo;
        std::string words;
    };
    const Row rows[] = {
        {"wav on standard output", "wav", false, "standard output was closed before the audio ended"},
        {"aiff on standard output", "aiff", false, "standard output was closed before the audio ended"},
        {"raw on standard output (libsndfile)", "raw", false, "cannot write the output: Broken pipe"},
        {"wav into a FIFO", "wav", true, dir.file("out.fifo") + " was closed before the audio ended"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string err = dir.file("err");
        int fd = -1;
        pid_t pid = -1;
        if (row.fFifo) {
            const std::string fifo = dir.file("out.fifo");
            fs::remove(fifo);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            pid = StartTool({"decode", "-t", row.type, input, "-o", fifo}, "", err);
            fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        } else {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            pid = StartTool({"decode", "-t", row.type, input, "-o", "-"}, "", err, "/dev/null", fds[1]);
            close(fds[1]);
            fd = fds[0];
        }
        ASSERT_GE(fd, 0);
        uint8_t first[100];
        size_t got = 0;
        for (ssize_t n; got < sizeof first && (n = read(fd, first + got, sizeof first - got)) > 0;) got += static_cast<size_t>(n);
        EXPECT_EQ(got, sizeof first);
        close(fd);
        EXPECT_EQ(WaitTool(pid), 2);
        const std::string text = ReadText(err);
        EXPECT_TRUE(Contains(text, "long.wdf: " + row.words)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// Decoding stops on an error part way (a block too large for the memory
// left, under an address space limit) while the ring still holds audio
// that a slow reader has not taken: that audio still reaches the stream,
// as it always did, a file output is removed, and the tool ends with the
// error's words and status 2.
TEST(WriterThread, ADecodeThatStopsOnAnErrorEndsTheWriter) {
    if (ToolHasAddressSanitizer()) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: the tool cannot start under an "
                        "address space limit in this build";
    }
    TempDir dir;
    // Two blocks of 1 MiB of PCM (more than a pipe holds, less than the
    // ring), then a block of 400 MiB of PCM whose payload is a sparse
    // stretch of the file.
    constexpr uint32_t kCodes = 1U << 18, kBigCodes = 80U << 20;
    Bytes block = MakeBlockHeader({"PACK", 0, 0, kCodes, kCodes / 4});
    block.resize(16 + kCodes + kCodes / 4, 0);
    const uint64_t dataBytes = 2 * block.size() + 16 + kBigCodes + kBigCodes / 4;
    Bytes file = MakeFileHeader(1, 44100, 16, static_cast<uint32_t>(dataBytes));
    for (int i = 0; i < 2; ++i) file.insert(file.end(), block.begin(), block.end());
    const Bytes big = MakeBlockHeader({"PACK", 0, 0, kBigCodes, kBigCodes / 4});
    file.insert(file.end(), big.begin(), big.end());
    const std::string input = dir.file("stops.wdf");
    WriteHostFile(input, file);
    fs::resize_file(input, 44 + dataBytes);
    const Bytes decoded = DecodeFileBlocks(MakeWdfFile(1, 44100, 16, std::vector<Bytes>(2, block)), 1, 16);
    ASSERT_EQ(decoded.size(), 8 * kCodes);
    const std::string words = "stops.wdf: not enough memory to decode block 2";
    constexpr uint64_t kLimit = 48ULL << 20;

    // The reader takes the header, then waits long enough for the decode
    // to reach the error before it reads on. (Were it to read sooner, the
    // test would still pass; it could only miss a fault.)
    const std::string fifo = dir.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        uint8_t header[44];
        size_t got = 0;
        for (ssize_t n; got < sizeof header && (n = read(fd, header + got, sizeof header - got)) > 0;) {
            got += static_cast<size_t>(n);
        }
        received.assign(header, header + got);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Bytes rest = ReadAll(fd);
        received.insert(received.end(), rest.begin(), rest.end());
        close(fd);
    });
    const ToolRun stream = RunToolWithAddressLimit({"decode", "-t", "wav", input, "-o", fifo}, kLimit);
    // Should the tool not have opened the FIFO, release the reader.
    const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    reader.join();
    EXPECT_EQ(stream.status, 2);
    EXPECT_TRUE(Contains(stream.err, words)) << stream.err;
    EXPECT_EQ(received.size(), 44 + decoded.size()) << "the header and the two blocks' PCM";
    EXPECT_TRUE(received.size() == 44 + decoded.size() && std::equal(decoded.begin(), decoded.end(), received.begin() + 44))
        << "the samples differ";

    const ToolRun toFile = RunToolWithAddressLimit({"decode", input, "-o", dir.file("out.wav")}, kLimit);
    EXPECT_EQ(toFile.status, 2);
    EXPECT_TRUE(Contains(toFile.err, words)) << toFile.err;
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));
    EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
}

// A termination signal while the writer thread waits on a reader that
// stopped reading: the signal is not the writer thread's to take, and the
// tool ends as it does elsewhere, with 128 + signal.
TEST(WriterThread, ASignalEndsTheToolWhileItsWriterWaits) {
    TempDir dir;
    const std::string input = WriteLongFile(dir, "long.wdf");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = StartTool({"decode", "-q", input, "-o", "-"}, "", dir.file("err"), "/dev/null", fds[1]);
        close(fds[1]);
        // The header arrives, then nothing more is read: the pipe fills.
        uint8_t header[44];
        size_t got = 0;
        for (ssize_t n; got < sizeof header && (n = read(fds[0], header + got, sizeof header - got)) > 0;) {
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, sizeof header);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, sig);
        EXPECT_EQ(WaitTool(pid), 128 + sig);
        close(fds[0]);
        EXPECT_TRUE(Contains(ReadText(dir.file("err")), "interrupted")) << ReadText(dir.file("err"));
    }
}

}  // namespace
}  // namespace wdftest
