/*
 * Runs the mount daemon and other programs as child processes for the tests. A Mount starts the
 * tool in the foreground, polls the kernel's mount table until the mountpoint shows up or the
 * daemon ends, and on destruction unmounts and then reaps the child. The process id, the reaped
 * flag and the exit status are shared by its methods, and WaitForExit is the one place that
 * collects the status. The remaining helpers run a program to its end with its output caught in
 * temporary files, or make and read test files.
 */
#include "mount_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tool_harness.h"

// POSIX leaves this declaration to the program. RunProgram passes it on so that children inherit
// the environment.
extern char **environ;

namespace wdftest {

namespace fs = std::filesystem;

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Unmounts at once, even while files are open.
void DetachMount(const std::string &mountpoint) {
    if (HaveProgram("fusermount3")) RunProgram({"fusermount3", "-u", "-z", mountpoint});
    // Looks at the mount table instead of the helper's exit status, so this also covers a missing
    // or failing fusermount3.
    if (IsMounted(mountpoint)) ::umount2(mountpoint.c_str(), MNT_DETACH);
}

}  // namespace

// An empty string means mounts work. The checks run once per process, the cheap ones first and a
// real mount last, and later calls return the stored answer.
std::string MountUnavailableReason() {
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (!WDF_MOUNT_BUILT) {
            reason = "this wdf was built without libfuse 3 (install libfuse3-dev and rebuild)";
            return;
        }
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            reason = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
            return;
        }
        ::close(fd);
        if (::geteuid() != 0 && !HaveProgram("fusermount3")) {
            reason = "fusermount3 (package fuse3), which mounts for users other than root, is missing";
            return;
        }
        // Declared before the trial mount and so destroyed after it: the daemon is gone before its
        // source directory.
        TempDir source;
        Mount trial(source.path().string());
        if (!trial.ok()) reason = "a trial mount failed: " + trial.error();
    });
    return reason;
}

// The fifth field of a mountinfo line is the mountpoint: "41 29 0:38 / /tmp/a/mnt rw" gives
// "/tmp/a/mnt". The match is exact, so path must be absolute and spelled as the kernel lists it.
// If the table cannot be opened the answer is false.
bool IsMounted(const std::string &path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path) return true;
    }
    return false;
}

Mount::Mount(const std::string &source, const std::vector<std::string> &options) {
    mountpoint_ = dir_.file("mnt");
    logPath_ = dir_.file("daemon.log");
    fs::create_directory(mountpoint_);
    // --foreground keeps the daemon as the direct child, so pid_ is the process that serves the
    // mount and the one waitpid can collect.
    std::vector<std::string> args{"mount", source, mountpoint_, "--foreground"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = StartTool(args, "", logPath_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (IsMounted(mountpoint_)) {
            fMounted_ = true;
            return;
        }
        // A status of 0 or more means the daemon ended without a mount. fMounted_ stays false, and
        // error() reports the status and the log.
        if (WaitForExit(0) >= 0) return;
        Sleep(5);
    }
}

Mount::~Mount() {
    if (!fReaped_ && pid_ > 0) {
        if (IsMounted(mountpoint_)) DetachMount(mountpoint_);
        // The daemon should end by itself once unmounted. After 20 seconds the test fails and the
        // daemon is killed, then waited for so that no zombie stays behind.
        if (WaitForExit(20) < 0) {
            ADD_FAILURE() << "the mount daemon did not end after the unmount; killed";
            ::kill(pid_, SIGKILL);
            WaitForExit(20);
        }
    }
    // A daemon that died earlier can leave its entry in the mount table. It has to go before dir_,
    // which holds the mountpoint, is destroyed after this body.
    if (IsMounted(mountpoint_)) DetachMount(mountpoint_);
}

std::string Mount::error() const {
    if (fMounted_) return "";
    std::string text = fReaped_ ? "the daemon ended with status " + std::to_string(exitStatus_)
                                : std::string("the mount did not appear within 30 s");
    const std::string logText = log();
    if (!logText.empty()) text += ": " + logText;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string Mount::log() const { return ReadText(logPath_); }

// Returns the exit status, 128 plus the signal number for a killed daemon (SIGKILL, 9, gives 137),
// or -1 if it still runs at the deadline or waitpid fails. Since waitpid comes before the deadline
// check, 0 seconds means one poll.
int Mount::WaitForExit(int seconds) {
    // A child can be collected only once, so later calls answer from the stored status.
    if (fReaped_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int wstatus = 0;
        const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
        if (done == pid_) {
            fReaped_ = true;
            exitStatus_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            return exitStatus_;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        Sleep(10);
    }
}

ProgramRun RunProgram(const std::vector<std::string> &args) {
    TempDir dir;
    const std::string outPath = dir.file("out"), errPath = dir.file("err");
    // posix_spawnp takes pointers to writable text. argv points into these copies, so they must
    // stay unchanged until the spawn.
    std::vector<std::string> argvText = args;
    std::vector<char *> argv;
    for (std::string &a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With files in place of pipes, a program can write any amount to both streams without
    // blocking on a reader.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ProgramRun run;
    // Returns an error number instead of setting errno. If the program cannot be started, run
    // keeps its initial values.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        run.out = ReadText(outPath);
        run.err = ReadText(errPath);
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

bool HaveProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH entries, which a shell takes as the current directory, are passed over.
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::optional<Bytes> DecodedByTool(const std::string &wdfPath) {
    TempDir dir;
    const std::string out = dir.file("decoded.wav");
    // The exit status is not looked at: the presence of the output file alone decides between
    // bytes and nullopt.
    RunTool({"decode", "-q", wdfPath, "-o", out});
    std::error_code ec;
    if (!fs::exists(out, ec)) return std::nullopt;
    return ReadHostFile(out);
}

// On failure pOut keeps what was read before the error, and errno is saved before close can change
// it. On success *pErrno is left alone. chunk must be above 0, since a read of 0 bytes would look
// like the end of the file.
bool ReadWhole(const std::string &path, Bytes *pOut, int *pErrno, size_t chunk) {
    pOut->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *pErrno = errno;
        return false;
    }
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            *pErrno = errno;
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        pOut->insert(pOut->end(), buffer.begin(), buffer.begin() + got);
    }
    ::close(fd);
    return true;
}

std::string WavName(const std::string &sourceName) {
    const size_t dot = sourceName.rfind('.');
    // "side-a.WAV" gives "side-a.wav" and "a.b.wdf" gives "a.b.wav", while a leading dot starts no
    // extension: ".x" gives ".x.wav". Expects a bare name, as a dot in a directory would count
    // too.
    return (dot == std::string::npos || dot == 0 ? sourceName : sourceName.substr(0, dot)) + ".wav";
}

Bytes MakeEncodedWdf(uint16_t channels, uint32_t rate, uint16_t bits, size_t blockCount, size_t blockBytes,
                     uint32_t seed) {
    std::vector<Bytes> blocks;
    for (size_t i = 0; i < blockCount; ++i) {
        // Each block has its own seed, so swapped or repeated blocks show up in a comparison: seed
        // 4 with 300 blocks uses 4 to 303. blockBytes counts PCM bytes before encoding.
        blocks.push_back(EncodeBlock(MakePcm(bits, channels, blockBytes, seed + static_cast<uint32_t>(i)), channels, bits));
    }
    return MakeWdfFile(channels, rate, bits, blocks);
}

}  // namespace wdftest
