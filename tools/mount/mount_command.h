// mount_command.h - the commands "wdf mount" and "wdf umount": a folder
// tree of WDF files shown read-only as the WAV files they decode to.
#ifndef WDF_TOOLS_MOUNT_MOUNT_COMMAND_H
#define WDF_TOOLS_MOUNT_MOUNT_COMMAND_H

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace wdftool {

struct MountOptions {
    std::string source;
    std::string mountpoint;
    bool fForeground = false;
    bool fFillGaps = false;
    bool fAll = false;  // other files passed through, not hidden
    unsigned cacheMb = 64;
    std::vector<std::string> fuseOptions;  // each "-o" as given
};

struct UmountOptions {
    std::string mountpoint;
    bool fLazy = false;
};

// Registers both commands with the tool's parser; chosen() and Run() after
// parsing. Run() handles its own failures (message, exit status) and must
// be called before the tool installs its signal handling: the mount daemon
// unmounts on SIGINT and SIGTERM.
class MountCommands {
public:
    explicit MountCommands(CLI::App &app);
    bool chosen() const;
    int Run() const;

private:
    CLI::App *mount_;
    CLI::App *umount_;
    MountOptions mountOptions_;
    UmountOptions umountOptions_;
};

// Mounts and serves until unmounted or signalled; 0 after a clean end.
// Throws ToolError for what stops it before the mount.
int RunMount(const MountOptions &options);
int RunUmount(const UmountOptions &options);

}  // namespace wdftool

#endif
