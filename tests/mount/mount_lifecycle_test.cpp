// How a mount starts and ends: refusals before it starts, FUSE options,
// and after wdf umount or a signal nothing stays mounted and no process is
// left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mount_harness.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// The pids whose command line is "wdf mount ... MOUNTPOINT ..." (the
// background daemon has no parent of ours).
std::vector<pid_t> DaemonsOf(const std::string &mountpoint) {
    std::vector<pid_t> pids;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders under /proc have names made of digits alone, so entries such as "self"
        // and "meminfo" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> args;
        std::string arg;
        // The kernel separates the arguments with NUL bytes, so an argument that contains spaces
        // stays whole. A zombie has an empty cmdline, yields no arguments and is not counted.
        for (std::istringstream parts(text.str()); std::getline(parts, arg, '\0');) args.push_back(arg);
        // args[0] is the program, so the subcommand is args[1]. The mount point must match a whole
        // argument, spelled as it was given when the daemon was started.
        if (args.size() >= 4 && args[1] == "mount" && std::find(args.begin(), args.end(), mountpoint) != args.end()) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return pids;
}

// A process that has ended (gone, or a zombie no one has reaped yet).
bool Ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // No readable stat line means the pid no longer exists.
    if (!std::getline(in, stat)) return true;
    // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
    // from the end. In "12 (wdf) Z 1" the last ')' is at index 7 and the state letter at index 9.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls, because a background daemon is no child of the test and cannot be waited for. The process
// is looked at before the clock, so even 0 seconds gives one check.
bool EndsWithin(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A background daemon that a failing test leaves behind is ended here.
class BackgroundMount {
public:
    explicit BackgroundMount(const std::string &mountpoint) : mountpoint_(mountpoint) {}
    ~BackgroundMount() {
        // The lazy unmount works even while a file is held open. Each daemon then has 10 seconds
        // to end by itself before it is killed; after a test that passed there is normally nothing
        // left to do.
        if (IsMounted(mountpoint_)) RunProgram({"fusermount3", "-u", "-z", mountpoint_});
        for (pid_t pid : DaemonsOf(mountpoint_)) {
            if (!EndsWithin(pid, 10)) ::kill(pid, SIGKILL);
        }
    }

private:
    std::string mountpoint_;
};

TEST(CleanEnd, WdfUmountEndsTheBackgroundDaemon) {
    SKIP_WITHOUT_FUSE();
    TempDir source, dir;
    WriteHostFile(source.file("a.wdf"), MakeEncodedWdf(2, 44100, 16, 8, 4096, 1));
    const std::string mountpoint = dir.file("mnt");
    fs::create_directory(mountpoint);
    // Declared after the TempDirs, so it is destroyed before them and the mount is gone when their
    // folders are removed. It also stands before the mount command, so that a failed ASSERT below
    // still cleans up.
    BackgroundMount guard(mountpoint);
    // Without --foreground the command returns while the daemon runs on, and the mount must
    // already be in place by then.
    const ToolRun mount = RunTool({"mount", source.path().string(), mountpoint});
    ASSERT_EQ(mount.status, 0) << mount.err;
    ASSERT_TRUE(IsMounted(mountpoint));
    const std::vector<pid_t> daemons = DaemonsOf(mountpoint);
    ASSERT_EQ(daemons.size(), 1U);
    Bytes bytes;
    int err = 0;
    ASSERT_TRUE(ReadWhole(mountpoint + "/a.wav", &bytes, &err)) << std::strerror(err);
    EXPECT_TRUE(bytes == *DecodedByTool(source.file("a.wdf")));

    const ToolRun umount = RunTool({"umount", mountpoint});
    EXPECT_EQ(umount.status, 0) << umount.err;
    EXPECT_FALSE(IsMounted(mountpoint));
    // The mount has to be gone when umount returns, but the process may take a little longer to
    // end.
    EXPECT_TRUE(EndsWithin(daemons[0], 20)) << "the daemon still runs after the unmount";
    EXPECT_TRUE(DaemonsOf(mountpoint).empty() || Ended(DaemonsOf(mountpoint)[0]));
}

TEST(CleanEnd, WdfUmountRefusesABusyMountAndLazilyDetachesIt) {
    SKIP_WITHOUT_FUSE();
    TempDir source;
    WriteHostFile(source.file("a.wdf"), MakeEncodedWdf(2, 44100, 16, 8, 4096, 1));
    const Bytes expected = *DecodedByTool(source.file("a.wdf"));
    Mount mount(source.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    // This open descriptor is what makes the mount busy.
    const int fd = ::open(mount.path("a.wav").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const ToolRun busy = RunTool({"umount", mount.root()});
    EXPECT_EQ(busy.status, 2);
    EXPECT_TRUE(IsMounted(mount.root()));
    // A lazy unmount takes the mount out of the tree at once, while the file system lives on until
    // its last open file is closed. That is why the read below must still work.
    const ToolRun lazy = RunTool({"umount", "--lazy", mount.root()});
    EXPECT_EQ(lazy.status, 0) << lazy.err;
    EXPECT_FALSE(IsMounted(mount.root()));
    // The open file still reads, whole and right.
    std::vector<uint8_t> buffer(expected.size() + 10);
    // The buffer is 10 bytes longer than the file, so data past the right end would show in the
    // count.
    EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    ::close(fd);
    // Closing the descriptor released the last use of the mount, so only now can the daemon end.
    EXPECT_EQ(mount.WaitForExit(20), 0) << mount.log();
}

TEST(CleanEnd, ASignalEndsTheForegroundDaemonWithAnUnmount) {
    SKIP_WITHOUT_FUSE();
    struct Row {
        const char *what;
        int sig;
        bool fFileOpen;
    };
    const Row rows[] = {{"SIGTERM", SIGTERM, false}, {"SIGINT (Ctrl-C)", SIGINT, false},
                        {"SIGHUP", SIGHUP, false},   {"SIGTERM with a file open", SIGTERM, true}};
    TempDir source;
    WriteHostFile(source.file("a.wdf"), MakeEncodedWdf(2, 44100, 16, 64, 4096, 1));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Mount mount(source.path().string());
        ASSERT_TRUE(mount.ok()) << mount.error();
        Bytes bytes;
        int err = 0;
        ASSERT_TRUE(ReadWhole(mount.path("a.wav"), &bytes, &err)) << std::strerror(err);
        const int fd = row.fFileOpen ? ::open(mount.path("a.wav").c_str(), O_RDONLY) : -1;
        ASSERT_EQ(::kill(mount.pid(), row.sig), 0);
        // Status 0 means the daemon caught the signal and exited by itself; dying of SIGTERM (15)
        // would give 128 + 15 = 143.
        EXPECT_EQ(mount.WaitForExit(20), 0) << mount.log();
        EXPECT_FALSE(IsMounted(mount.root()));
        EXPECT_NE(mount.log().find("unmounted"), std::string::npos) << mount.log();
        if (fd >= 0) ::close(fd);
    }
}

TEST(MountStart, RefusesWhatCannotBeMountedBeforeMounting) {
    // Asks only whether mounting was built in, not whether it works here: each row must fail
    // before anything is mounted.
    if (!WDF_MOUNT_BUILT) GTEST_SKIP() << "this wdf was built without libfuse 3";
    TempDir source, dir;
    WriteHostFile(source.file("a.wdf"), MakeEncodedWdf(2, 44100, 16, 1, 4096, 1));
    fs::create_directory(source.path() / "inside");
    fs::create_directory(dir.path() / "mnt");
    const std::string mnt = dir.file("mnt");
    struct Row {
        const char *what;
        std::vector<std::string> args;
        const char *words;
    };
    // The second row mounts on the parent folder of dir, and relies on source lying somewhere
    // below that folder too.
    const Row rows[] = {
        {"a mount point inside the source", {source.path().string(), source.file("inside")}, "lies inside"},
        {"the source inside the mount point", {source.path().string(), dir.path().parent_path().string()}, "lies inside"},
        {"no source", {dir.file("none"), mnt}, "cannot show"},
        {"a source that is a file", {source.file("a.wdf"), mnt}, "not a folder"},
        {"no mount point", {source.path().string(), dir.file("none")}, "cannot mount on"},
        {"an option FUSE does not know", {source.path().string(), mnt, "-o", "no_such_option"}, "options are refused"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args{"mount", "--foreground"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2);
        // The exit status is the same for every refusal, so the words tell which check refused.
        EXPECT_NE(run.err.find(row.words), std::string::npos) << run.err;
        EXPECT_FALSE(IsMounted(mnt));
    }
}

TEST(MountStart, PassesFuseOptionsOn) {
    SKIP_WITHOUT_FUSE();
    TempDir source;
    Mount mount(source.path().string(), {"-o", "fsname=my-archive"});
    ASSERT_TRUE(mount.ok()) << mount.error();
    std::ifstream in("/proc/self/mountinfo");
    bool fFound = false;
    for (std::string line; std::getline(in, line);) {
        // The spaces around the path keep a mount whose path merely begins or ends the same from
        // matching.
        if (line.find(" " + mount.root() + " ") == std::string::npos) continue;
        fFound = true;
        // In mountinfo the file system type and the source name follow the " - "; fsname sets the
        // source name.
        EXPECT_NE(line.find(" - fuse.wdf my-archive "), std::string::npos) << line;
        EXPECT_NE(line.find(" ro,"), std::string::npos) << line;
    }
    // Without this the test would pass when no line matched and the loop checked nothing.
    EXPECT_TRUE(fFound);
}

}  // namespace
}  // namespace wdftest
