// tool_harness.h - running the real wdf binary on real files, and the WAV
// files and expected blocks that its tests compare against.
#ifndef WDF_TESTS_TOOL_HARNESS_H
#define WDF_TESTS_TOOL_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include <string>
#include <thread>
#include <vector>

#include "wdf_builders.h"

namespace wdftest {

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs wdf with args in folder cwd (the current folder when empty);
// standard input is /dev/null.
ToolRun RunTool(const std::vector<std::string> &args, const std::string &cwd = "");
// Runs wdf as RunTool does, with standard input read from stdinPath (a
// file, or a FIFO that something feeds).
ToolRun RunToolWithInput(const std::vector<std::string> &args, const std::string &stdinPath);
// Starts wdf with standard output and error going to the given files (an
// empty name: /dev/null) and standard input from stdinPath; returns its pid.
pid_t StartTool(const std::vector<std::string> &args, const std::string &stdoutPath, const std::string &stderrPath,
                const std::string &stdinPath = "/dev/null", int stdoutFd = -1);
// Waits for a started tool; exit status, or 128 + signal.
int WaitTool(pid_t pid);
// Runs wdf as RunTool does, with its address space limited to limitBytes
// (RLIMIT_AS, set in the child before it starts the tool).
ToolRun RunToolWithAddressLimit(const std::vector<std::string> &args, uint64_t limitBytes);
// True when the tool is built with AddressSanitizer, which reserves far
// more address space than any such limit leaves.
bool ToolHasAddressSanitizer();

// A canonical PCM WAV file: "fmt " of 16 bytes, then "data". Format tag 1
// is integer PCM, 3 floating point.
void WriteWav(const std::string &path, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes &pcm,
              uint16_t formatTag = 1);
struct WavData {
    uint16_t formatTag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    Bytes data;
};
// Reads the "fmt " and "data" chunks of a RIFF WAVE file (fails the test
// when they are missing).
WavData ReadWav(const std::string &path);
WavData ParseWav(const Bytes &bytes);

// The blocks that wdf encode must write for pcm: one standard-encoder block
// per blockBytes, the last padded by repeating its last frame up to a whole
// group of 16 (16-bit) or 8 (8-bit) bytes.
std::vector<Bytes> ExpectedBlocks(const Bytes &pcm, uint16_t channels, uint16_t bits, size_t blockBytes = 4096);
// The PCM a reader gets from a file's blocks: every block the decoder
// accepts, in order.
Bytes DecodeFileBlocks(const Bytes &file, uint16_t channels, uint16_t bits);
// Concatenation.
Bytes Join(const std::vector<Bytes> &parts);
// The signed big-endian samples of an AIFF file's bytes [from, end) as the
// read path delivers them: 8-bit unsigned, 16-bit little-endian.
Bytes AiffSamplesAsPcm(const Bytes &aiff, size_t from, size_t end, uint16_t bits);

// Names in a folder that look like the tool's temporary files.
std::vector<std::string> TempLeftovers(const std::string &dir);

// Text of a file.
std::string ReadText(const std::string &path);

// The other end of a FIFO, on a thread of its own: feeds it bytes, or
// reads it to its end. The destructor waits for the thread, first
// releasing it when the tool never opened the FIFO.
class FifoPeer {
public:
    static FifoPeer Feed(const std::string &fifo, Bytes bytes);
    static FifoPeer Drain(const std::string &fifo);
    FifoPeer(FifoPeer &&) = default;
    ~FifoPeer();
    // What a draining peer read (after Finish).
    const Bytes &received() const { return *received_; }
    void Finish();

private:
    FifoPeer(std::string fifo, bool fReads) : fifo_(std::move(fifo)), fReads_(fReads), received_(new Bytes) {}
    std::string fifo_;
    bool fReads_;
    std::unique_ptr<Bytes> received_;
    std::thread thread_;
};

}  // namespace wdftest

#endif
