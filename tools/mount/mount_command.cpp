// Registration of "wdf mount" and "wdf umount", and the unmount itself,
// which needs no libfuse: fusermount3 does it for any user.
#include "mount_command.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool_common.h"

// Handed to posix_spawnp, so that fusermount3 runs with this process's environment.
extern char **environ;

namespace wdftool {

// CLI11 writes the parsed values straight into this object's members, so it must stay at its
// address until the parse is over.
MountCommands::MountCommands(CLI::App &app) {
    mount_ = app.add_subcommand("mount", "Show a folder tree of WDF files, read-only, as the WAV files they decode to");
    mount_->add_option("source", mountOptions_.source, "Folder of WDF files")->required();
    mount_->add_option("mountpoint", mountOptions_.mountpoint, "Empty folder where the WAV files appear")->required();
    // No -f: elsewhere in the tool it means --force.
    mount_->add_flag("--foreground", mountOptions_.fForeground,
                     "Stay in the foreground, log to standard error, unmount on Ctrl-C or SIGTERM");
    mount_->add_flag("--fill-gaps", mountOptions_.fFillGaps,
                     "Replace the audio of damaged blocks by silence, keeping the timing");
    mount_->add_flag("--all", mountOptions_.fAll, "Show the other files of the tree too, as they are (default: hidden)");
    mount_->add_option("--cache", mountOptions_.cacheMb, "MiB of decoded blocks kept for all open files (default 64)")
        ->check(CLI::Range(1U, 1048576U));
    // Each -o takes a single value; in "-o allow_other music mnt" the last two words stay the
    // source and the mount point.
    mount_->add_option("-o", mountOptions_.fuseOptions, "FUSE mount options, comma-separated (allow_other, ...)")
        ->allow_extra_args(false);

    umount_ = app.add_subcommand("umount", "Unmount a folder mounted with wdf mount");
    umount_->add_option("mountpoint", umountOptions_.mountpoint, "The mount point")->required();
    umount_->add_flag("-z,--lazy", umountOptions_.fLazy, "Detach now, even while files are open (they stay readable)");
}

bool MountCommands::chosen() const { return mount_->parsed() || umount_->parsed(); }

// Valid only after chosen() returned true; otherwise it would take the umount branch. Exceptions
// become a message with the command's name and a status.
int MountCommands::Run() const {
    const char *command = mount_->parsed() ? "mount" : "umount";
    try {
        return mount_->parsed() ? RunMount(mountOptions_) : RunUmount(umountOptions_);
    } catch (const ToolError &e) {
        std::fprintf(stderr, "wdf %s: %s\n", command, e.what());
        return e.status();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wdf %s: %s\n", command, e.what());
        return kExitError;
    }
}

namespace {

// Runs fusermount3 -u; its exit status, 127 when it cannot be started.
int RunFusermount(const UmountOptions &options) {
    // The "--" keeps a mount point that begins with a dash from being read as an option. argv
    // points into these strings, so args must outlive the call.
    std::vector<std::string> args{"fusermount3", options.fLazy ? "-uz" : "-u", "--", options.mountpoint};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 127;
    int wstatus = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    // A child killed by a signal counts as 1, not 127, so RunUmount takes it as a failure and does
    // not try umount2.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
}

}  // namespace

// Tries fusermount3 first and calls umount2 only on 127, when the program could not be run. Any
// other failure returns without a message of its own, as the child shares stderr and has written
// there.
int RunUmount(const UmountOptions &options) {
    const int status = RunFusermount(options);
    if (status == 0) return kExitOk;
    if (status != 127) return kExitError;  // fusermount3 said why
    // Without fusermount3 only the superuser can unmount, directly.
    if (::umount2(options.mountpoint.c_str(), options.fLazy ? MNT_DETACH : 0) == 0) return kExitOk;
    throw ToolError(kExitError, "cannot unmount " + options.mountpoint + ": " + std::strerror(errno) +
                                    " (fusermount3, from the fuse3 package, unmounts for any user)");
}

}  // namespace wdftool
