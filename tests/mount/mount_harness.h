// mount_harness.h - real mounts of "wdf mount" for the tests: the daemon as
// a child process, host programs run on the mounted files, and what
// wdf decode writes for comparison.
#ifndef WDF_TESTS_MOUNT_MOUNT_HARNESS_H
#define WDF_TESTS_MOUNT_MOUNT_HARNESS_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_paths.h"
#include "wdf_builders.h"

namespace wdftest {

// "" when FUSE mounts can be made here, else why not (no libfuse at build
// time, no /dev/fuse, no right to mount). Tried once per test program.
std::string MountUnavailableReason();

#define SKIP_WITHOUT_FUSE()                                                    \
    do {                                                                       \
        const std::string whyNot = ::wdftest::MountUnavailableReason();        \
        if (!whyNot.empty()) GTEST_SKIP() << "no FUSE mount here: " << whyNot; \
    } while (0)

// True while a file system is mounted at path (as /proc/self/mountinfo says).
bool IsMounted(const std::string &path);

// "wdf mount SOURCE MOUNTPOINT --foreground OPTIONS" as a child of the test,
// mounted on a fresh folder. The destructor ends it whatever happened: a
// lazy unmount, then SIGKILL for a daemon that does not end, so that no
// mount and no process outlives the test.
class Mount {
public:
    explicit Mount(const std::string &source, const std::vector<std::string> &options = {});
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    // False when the daemon did not mount (error() says why).
    bool ok() const { return fMounted_; }
    std::string error() const;
    const std::string &root() const { return mountpoint_; }
    std::string path(const std::string &relative) const { return mountpoint_ + "/" + relative; }
    pid_t pid() const { return pid_; }
    // What the daemon wrote to standard error so far.
    std::string log() const;
    // Waits up to seconds for the daemon to end: its exit status (128 +
    // signal when killed), or -1 when it still runs.
    int WaitForExit(int seconds);

private:
    TempDir dir_;
    std::string mountpoint_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool fMounted_ = false;
    bool fReaped_ = false;
    int exitStatus_ = -1;
};

// Runs a program (found on PATH) with standard input from /dev/null;
// its exit status (-1 when it cannot start) and what it printed.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};
ProgramRun RunProgram(const std::vector<std::string> &argv);
// True when the program can be found on PATH.
bool HaveProgram(const std::string &name);

// What wdf decode writes for a WDF file (its .wav output), or nullopt when
// it writes nothing (it refuses the file).
std::optional<Bytes> DecodedByTool(const std::string &wdfPath);

// The whole of a file, read in pieces of chunk bytes with read(2); false
// with *pErrno set when a read fails.
bool ReadWhole(const std::string &path, Bytes *pOut, int *pErrno, size_t chunk = 128 * 1024);

// The name a WDF file's source name takes under the mount when nothing
// clashes: its extension replaced by ".wav".
std::string WavName(const std::string &sourceName);

// A WDF file of the given format from deterministic PCM: blockCount blocks
// of blockBytes PCM bytes each, standard-encoded.
Bytes MakeEncodedWdf(uint16_t channels, uint32_t rate, uint16_t bits, size_t blockCount, size_t blockBytes,
                     uint32_t seed);

}  // namespace wdftest

#endif
