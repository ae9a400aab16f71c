/*
 * Drives the tool as a real child process and builds or reads the files its tests compare. The run
 * helpers share one path: create two temporary files, start the tool with its output and errors
 * going there, wait for it, read both files back and unlink them. FIFO peers do their blocking
 * opens and transfers on a thread, so the test stays free to run the tool at the other end. The
 * remaining functions write and parse WAV bytes, and compute the blocks or PCM that a run should
 * produce.
 */
#include "tool_harness.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

extern char **environ;

namespace wdftest {

namespace {

void PutLe16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(Bytes &b, const char *text) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(text[i]));
}

}  // namespace

// Returns as soon as the child is started, so the caller has to hand the pid to WaitTool, which
// collects the status and reaps the child. A failed start is recorded as a test failure but does
// not end the test.
pid_t StartTool(const std::vector<std::string> &args, const std::string &stdoutPath, const std::string &stderrPath,
                const std::string &stdinPath, int stdoutFd) {
    std::vector<std::string> argvText{WDF_TOOL_PATH};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of argvText, so they are taken only once that vector is
    // complete; a later insertion could move the strings and leave them dangling.
    for (std::string &a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    // A descriptor of 0 or more wins over stdoutPath, which is then ignored. The child gets a
    // duplicate, so the caller's own descriptor stays open and is the caller's to close; if it is
    // a pipe's write end, the reader sees no end of file before that.
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return pid;
}

// Exit status 1 gives 1, and death by signal 11 gives 128 + 11 = 139. A pid can be waited for
// once: the first call reaps the child.
int WaitTool(pid_t pid) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) return -1;
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

std::string ReadText(const std::string &path) {
    const Bytes bytes = ReadHostFile(path);
    return std::string(bytes.begin(), bytes.end());
}

ToolRun RunToolWithInput(const std::vector<std::string> &args, const std::string &stdinPath) {
    char outName[] = "/tmp/wdf-tool-out-XXXXXX";
    char errName[] = "/tmp/wdf-tool-err-XXXXXX";
    // mkstemp creates the file and writes the chosen name into the array. Its descriptor isn't
    // needed, since the child opens the file by name.
    close(mkstemp(outName));
    close(mkstemp(errName));
    ToolRun run;
    run.status = WaitTool(StartTool(args, outName, errName, stdinPath));
    run.out = ReadText(outName);
    run.err = ReadText(errName);
    unlink(outName);
    unlink(errName);
    return run;
}

// The thread holds its own copies of the path and the bytes and never refers to the peer, which
// may therefore be moved while the thread runs. Its open blocks until a reader opens the FIFO.
FifoPeer FifoPeer::Feed(const std::string &fifo, Bytes bytes) {
    FifoPeer peer(fifo, false);
    peer.thread_ = std::thread([path = fifo, data = std::move(bytes)] {
        // A tool that stops reading early makes the writes fail, not end
        // the test with SIGPIPE.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // The mask belongs to this thread alone, so the tool, started from another thread, doesn't
        // inherit it. With the signal blocked, a write without a reader returns -1 and the loop
        // below stops.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) break;
            // A write to a FIFO may take only part of the data, so the next one carries on from
            // here.
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    return peer;
}

FifoPeer FifoPeer::Drain(const std::string &fifo) {
    FifoPeer peer(fifo, true);
    // The buffer lives on the heap and keeps its address when the peer is moved, so the thread can
    // go on appending through this pointer. A pointer to the peer itself would not survive the
    // move.
    Bytes *pReceived = peer.received_.get();
    peer.thread_ = std::thread([path = fifo, pReceived] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        uint8_t buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) pReceived->insert(pReceived->end(), buffer, buffer + n);
        close(fd);
    });
    return peer;
}

// Joining is what makes received() complete and free of races, as the thread appends without a
// lock. A second call, or a call on a moved-from peer, finds nothing to join and returns.
void FifoPeer::Finish() {
    if (!thread_.joinable()) return;
    // A peer the tool never met is still waiting to open the FIFO: the
    // other end, opened without waiting, lets it go.
    const int fd = open(fifo_.c_str(), (fReads_ ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
    // Closing at once lets the released thread finish: a draining peer reads end of file, and a
    // feeding peer's write fails for want of a reader.
    if (fd >= 0) close(fd);
    thread_.join();
}

// Destroying a std::thread that is still joinable ends the program, so the join has to come before
// the members go.
FifoPeer::~FifoPeer() { Finish(); }

ToolRun RunTool(const std::vector<std::string> &args, const std::string &cwd) {
    char outName[] = "/tmp/wdf-tool-out-XXXXXX";
    char errName[] = "/tmp/wdf-tool-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    close(outFd);
    close(errFd);
    std::vector<std::string> full = args;
    pid_t pid;
    if (cwd.empty()) {
        pid = StartTool(full, outName, errName);
    } else {
        // The tool runs in cwd: a child of ours changes folder first.
        std::vector<std::string> argvText{WDF_TOOL_PATH};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The folder change is done in the child, so the test's own working folder stays as it is.
        // The program is looked up after it, which means a relative WDF_TOOL_PATH would be
        // resolved against cwd.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // No O_CREAT here: mkstemp has already made both files, so the mode argument is unused.
        posix_spawn_file_actions_addopen(&actions, 1, outName, O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errName, O_WRONLY | O_TRUNC, 0);
        pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ToolRun run;
    run.status = WaitTool(pid);
    run.out = ReadText(outName);
    run.err = ReadText(errName);
    unlink(outName);
    unlink(errName);
    return run;
}

// Uses fork and exec because posix_spawn has no file action for a resource limit. The limit is set
// between the two, so it binds the child only, and it stays in force across execv.
ToolRun RunToolWithAddressLimit(const std::vector<std::string> &args, uint64_t limitBytes) {
    char outName[] = "/tmp/wdf-tool-out-XXXXXX";
    char errName[] = "/tmp/wdf-tool-err-XXXXXX";
    close(mkstemp(outName));
    close(mkstemp(errName));
    std::vector<std::string> argvText{WDF_TOOL_PATH};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Everything the child needs is made before the fork.
    const rlimit limit{static_cast<rlim_t>(limitBytes), static_cast<rlim_t>(limitBytes)};
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outName, O_WRONLY | O_TRUNC);
        const int err = open(errName, O_WRONLY | O_TRUNC);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            setrlimit(RLIMIT_AS, &limit) != 0) {
            // 126 means that the setup failed, 127 below that the tool could not be executed.
            // _exit leaves without running the exit handlers or flushing the stdio buffers copied
            // from the test process.
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0) << "cannot fork";
    ToolRun run;
    // Without a child there is nothing to wait for: waitpid(-1) would collect whichever child
    // ended next.
    run.status = pid > 0 ? WaitTool(pid) : -1;
    run.out = ReadText(outName);
    run.err = ReadText(errName);
    unlink(outName);
    unlink(errName);
    return run;
}

// Judged by the flags this source is compiled with, so the answer holds for the tool only when
// both are built alike. __has_feature is tested in a nested #if because a preprocessor that lacks
// it could not parse the call.
bool ToolHasAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void WriteWav(const std::string &path, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes &pcm,
              uint16_t formatTag) {
    Bytes b;
    const auto dataSize = static_cast<uint32_t>(pcm.size());
    PutText(b, "RIFF");
    // The RIFF size counts everything after its own 8 bytes, pad byte included, while the data
    // chunk's size leaves the pad out. Five bytes of PCM give 36 + 5 + 1 = 42 here, 5 in the data
    // chunk and a 50-byte file.
    PutLe32(b, 36 + dataSize + (dataSize & 1));
    PutText(b, "WAVE");
    PutText(b, "fmt ");
    PutLe32(b, 16);
    PutLe16(b, formatTag);
    PutLe16(b, channels);
    PutLe32(b, rate);
    PutLe32(b, rate * channels * bits / 8);
    PutLe16(b, static_cast<uint16_t>(channels * bits / 8));
    PutLe16(b, bits);
    PutText(b, "data");
    PutLe32(b, dataSize);
    b.insert(b.end(), pcm.begin(), pcm.end());
    if (dataSize & 1) b.push_back(0);
    WriteHostFile(path, b);
}

// Walks the chunks in whatever order they come and steps over unknown ones. A failed check marks
// the test as failed but still returns what was gathered, which is an empty WavData for input
// under 12 bytes.
WavData ParseWav(const Bytes &bytes) {
    WavData wav;
    EXPECT_GE(bytes.size(), 12U);
    if (bytes.size() < 12) return wav;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
    bool fFmt = false, fData = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
        const uint32_t size = GetLe32At(bytes, at + 4);
        const size_t body = at + 8;
        if (id == "fmt ") {
            wav.formatTag = GetLe16At(bytes, body);
            wav.channels = GetLe16At(bytes, body + 2);
            wav.rate = GetLe32At(bytes, body + 4);
            wav.bits = GetLe16At(bytes, body + 14);
            fFmt = true;
        } else if (id == "data") {
            // A size larger than what is left yields just the bytes present; the step below then
            // lands past the end and finishes the loop.
            const size_t n = std::min<size_t>(size, bytes.size() - body);
            wav.data.assign(bytes.begin() + static_cast<long>(body), bytes.begin() + static_cast<long>(body + n));
            fData = true;
        }
        // Chunks start at even offsets: a 5-byte body at 20 is followed by a pad byte, and the
        // next chunk is at 26.
        at = body + size + (size & 1);
    }
    EXPECT_TRUE(fFmt && fData) << "no fmt or data chunk";
    return wav;
}

WavData ReadWav(const std::string &path) { return ParseWav(ReadHostFile(path)); }

std::vector<Bytes> ExpectedBlocks(const Bytes &pcm, uint16_t channels, uint16_t bits, size_t blockBytes) {
    std::vector<Bytes> blocks;
    const size_t frameBytes = channels * bits / 8;
    const size_t group = bits == 8 ? 8 : 16;
    for (size_t at = 0; at < pcm.size(); at += blockBytes) {
        Bytes chunk(pcm.begin() + static_cast<long>(at),
                    pcm.begin() + static_cast<long>(std::min(pcm.size(), at + blockBytes)));
        // Copied out first, because growing the chunk would invalidate iterators into it. For
        // 16-bit stereo, 4100 bytes in blocks of 4096 leave a chunk of 4 bytes, which three more
        // copies of its frame bring to 16.
        const Bytes lastFrame(chunk.end() - static_cast<long>(frameBytes), chunk.end());
        while (chunk.size() % group != 0) chunk.insert(chunk.end(), lastFrame.begin(), lastFrame.end());
        blocks.push_back(EncodeBlock(chunk, channels, bits));
    }
    return blocks;
}

// A block that does not decode adds nothing, so the audio after it moves up, with no silence in
// its place.
Bytes DecodeFileBlocks(const Bytes &file, uint16_t channels, uint16_t bits) {
    Bytes pcm;
    for (const Bytes &block : SplitBlocks(file)) {
        if (auto decoded = DecodeBlock(block, channels, bits)) pcm.insert(pcm.end(), decoded->begin(), decoded->end());
    }
    return pcm;
}

Bytes Join(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The range is clipped to the file's size, and an incomplete sample at its end is dropped.
Bytes AiffSamplesAsPcm(const Bytes &aiff, size_t from, size_t end, uint16_t bits) {
    Bytes pcm;
    for (size_t at = from; at + bits / 8 <= std::min(end, aiff.size()); at += bits / 8) {
        if (bits == 8) {
            // Flipping the top bit shifts signed to unsigned: -128 (0x80) becomes 0, and 0 becomes
            // 0x80.
            pcm.push_back(static_cast<uint8_t>(aiff[at] ^ 0x80));
        } else {
            pcm.push_back(aiff[at + 1]);
            pcm.push_back(aiff[at]);
        }
    }
    return pcm;
}

// Looks at the folder itself, not its subfolders, and returns bare names in no particular order.
std::vector<std::string> TempLeftovers(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".part-") != std::string::npos) names.push_back(name);
    }
    return names;
}

}  // namespace wdftest
