// mount_fs.h - the read-only filesystem of "wdf mount": the operations of
// libfuse's low-level interface over a source folder tree.
//
// Freshness. The kernel keeps entries and attributes for a few seconds
// (a round trip to the daemon costs tens of microseconds, and a listing
// makes thousands), and the daemon takes them back as soon as the source
// changes: it watches every folder it has listed (inotify) and tells the
// kernel to forget the names and inodes a change touches. An open always
// reaches the daemon, which compares the source's stamp (inode, size,
// modification and change times) with what it showed: when the name now
// stands for another file, or the file was rewritten in place, the open
// answers ESTALE, on which the kernel looks the name up once more and so
// opens the file as it is now, with its true size. A file replaced under
// its name is another source inode and so another mounted inode: readers
// of the old one go on reading the old file whole. A file rewritten in
// place keeps its inode; readers that opened the old contents get I/O
// errors from then on, never a mix. The kernel keeps a file's pages from
// one open to the next only while its source has not changed (keep_cache).
// Where no change notice comes (a network file system as the source),
// sizes shown may lag by the kernel's timeout; opens and reads never do.
#ifndef WDF_TOOLS_MOUNT_MOUNT_FS_H
#define WDF_TOOLS_MOUNT_MOUNT_FS_H

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace wdftool {

struct MountSettings {
    std::string sourceRoot;  // absolute, without symbolic links
    bool fAll = false;       // other files passed through
    uint64_t cacheBytes = 64ULL << 20;
    std::string toolPath;    // this program, for "wdf info --json"
};

// Messages of the daemon: standard error in the foreground, else syslog.
class MountLog {
public:
    void UseSyslog();
    void Write(int priority, const std::string &message);

private:
    std::mutex mutex_;
    bool fSyslog_ = false;
};

class MountState;

class MountFs {
public:
    MountFs(const MountSettings &settings, MountLog &log);
    ~MountFs();
    MountFs(const MountFs &) = delete;
    MountFs &operator=(const MountFs &) = delete;

    // The operations, and the user data to give the session with them.
    static const fuse_lowlevel_ops &Operations();
    void *SessionData() const;

    // Starts the helper threads (read-ahead, cache invalidation) for the
    // session; after daemonizing, which keeps only the calling thread.
    void Start(fuse_session *session);
    // Stops them; before the session is destroyed.
    void Stop();

private:
    std::unique_ptr<MountState> state_;
};

}  // namespace wdftool

#endif
