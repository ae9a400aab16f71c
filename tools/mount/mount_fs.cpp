/*
 * Serves a source folder tree through FUSE's low-level interface, with WDF files appearing as WAV
 * files decoded on demand. Each kernel request goes to one shared state object: lookups and
 * listings scan folders, probe files and hand out inode numbers, an open checks the file's version
 * and attaches its block list, and reads copy the header and cached decoded blocks. Worker threads
 * decode ahead of readers in order, while another thread turns inotify events into invalidations
 * of the kernel's caches. Version stamps tie inodes, open files and messages to one state of a
 * source. Helper threads must be stopped before the state is destroyed.
 */
#include "mount_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "block_cache.h"
#include "source_names.h"
#include "wdf_image.h"

// Handed to posix_spawn, so that a child gets the daemon's environment.
extern char **environ;

namespace wdftool {

// Meant for after the move to the background, when stderr leads to /dev/null. The lock keeps
// another thread's Write() from seeing the flag before openlog has run.
void MountLog::UseSyslog() {
    std::lock_guard<std::mutex> lock(mutex_);
    ::openlog("wdf-mount", LOG_PID, LOG_DAEMON);
    fSyslog_ = true;
}

// The lock is held for the whole message, so that lines from several threads do not mix.
void MountLog::Write(int priority, const std::string &message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fSyslog_) {
        ::syslog(priority, "%s", message.c_str());
    } else {
        std::fprintf(stderr, "wdf mount: %s\n", message.c_str());
        std::fflush(stderr);
    }
}

namespace {

// How long the kernel keeps names and attributes without asking: changes
// the folder watch sees are taken back at once, others show after this.
constexpr double kKernelCacheSeconds = 5.0;
// Changes that come in a burst (a copy of many files) are handled at once.
constexpr int kChangeSettleMs = 20;
// IN_CLOSE_WRITE stands in for IN_MODIFY: a file being written is looked at when its writer closes
// it, not at each write. IN_ONLYDIR makes adding the watch fail when the path is no longer a
// folder.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Programs size their reads by it; the kernel asks for 128 KiB at a time.
constexpr blksize_t kIoBlockBytes = 128 * 1024;
// Decoded ahead of a reader that reads in order, in pieces that the
// workers share.
constexpr uint64_t kReadAheadBytes = 4ULL << 20;
// ReadAhead() adds blocks to a piece until it holds at least this many decoded bytes, so a full
// window of 4 MiB makes about 16 pieces.
constexpr uint64_t kPrefetchPieceBytes = 256 * 1024;
// The limit is shared by all open files: about four readers with full windows reach it. What does
// not fit is left for the reader's next read to queue.
constexpr size_t kMaxQueuedPrefetches = 64;
// Block lists of files read lately, kept for the next open.
constexpr uint64_t kImageShelfBytes = 64ULL << 20;
// Threads that walk a folder's new files at its first listing.
constexpr unsigned kMaxWalkThreads = 8;

// Arrays rather than pointers, so that sizeof gives the length with the terminating zero, which
// Listxattr() needs.
const char kInfoAttribute[] = "user.wdf.info";
const char kStatsAttribute[] = "user.wdf.stats";

// Threads of the daemon's own leave the termination signals to libfuse's
// threads, whose blocking reads the signals interrupt.
std::thread StartQuietThread(std::function<void()> body) {
    // A new thread inherits the mask of the thread that starts it. Blocking the signals around the
    // start, and not inside body, leaves no moment in which the new thread could receive one; the
    // caller's own mask is put back afterwards.
    sigset_t quiet, previous;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGINT);
    sigaddset(&quiet, SIGTERM);
    sigaddset(&quiet, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &quiet, &previous);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Calls work once for each index below count and returns when all calls are done. With several
// threads the order is open, so work may touch only what belongs to its index or is locked. There
// is one thread for four items: 7 items run in the calling thread, 8 get two threads, 32 or more
// get eight.
void RunInParallel(size_t count, const std::function<void(size_t)> &work) {
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(kMaxWalkThreads, count / 4));
    if (threads < 2) {
        for (size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.push_back(StartQuietThread([&] {
            // The atomic increment gives each index to one thread only; a thread ends at the first
            // index it draws that is not below count.
            for (size_t i = next++; i < count; i = next++) work(i);
        }));
    }
    for (std::thread &thread : pool) thread.join();
}

// Sole owner of a descriptor, closed at the end of its scope; -1 stands for none. release() hands
// the descriptor to a new owner and leaves -1 behind.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A regular file is opened without waiting on it: a FIFO put in its place
// must not hang the daemon.
int OpenSource(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }

// A listing reads only block headers: it leaves the source's access time
// alone where the file's owner (or root) runs the daemon.
int OpenForWalk(const std::string &path) {
    // Linux refuses O_NOATIME with EPERM to a process that neither owns the file nor has the
    // privilege for it. Only then is the file opened a second time without the flag, and the
    // caller sees the errno of that second try; other failures are returned as they are.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOATIME);
    return fd >= 0 || errno != EPERM ? fd : OpenSource(path);
}

// Decides how a node is served: a folder by its listing, a Wav by decoding, a Plain file by
// passing its source bytes through.
enum class NodeKind { Folder, Wav, Plain };

// One entry of a source folder.
struct Listed {
    std::string sourceName;
    std::string mountName;  // "" when not shown
    struct stat st {};      // through symbolic links
    ShownAs shownAs = ShownAs::Hidden;
    std::shared_ptr<const WdfImage> image;  // Wav
};

// What the last scan of a folder found. byMountName holds indexes into entries, so the two must be
// replaced together; entries without a mount name have no key there. stamp is the folder's own at
// that scan, and tells whether another scan is needed.
struct Listing {
    bool fValid = false;
    SourceStamp stamp;
    std::vector<Listed> entries;
    std::unordered_map<std::string, size_t> byMountName;
};

// A mounted folder stands for a source folder; a mounted file for one
// version of a source file, so that the kernel never keeps pages of two
// versions under one inode: a changed file is a new inode.
struct Node {
    // The fields from here to stamp are set when the node is made and do not change after, so
    // requests read them without a lock.
    fuse_ino_t ino = 0;
    fuse_ino_t parent = 0;
    NodeKind kind = NodeKind::Folder;
    std::string sourcePath;  // absolute
    std::string shownPath;   // under the source root, for messages
    SourceStamp stamp;       // the source it stands for: its version for a file
    // References the kernel holds: EntryFor() adds one for each entry it returns, Forget() takes
    // them off, and at zero the node leaves the table.
    uint64_t lookups = 0;    // under the table's lock

    std::mutex mutex;  // guards what follows
    struct stat st {};                      // the source's, as last seen
    std::shared_ptr<const WdfImage> image;  // Wav: its version, without its block list
    Listing listing;                        // Folder
    std::string info;                       // Wav: wdf info --json
};

// Identifies what an inode number stands for. The same name with another stamp is another key, and
// so gets another number.
struct NodeKey {
    fuse_ino_t parent;
    std::string name;
    SourceStamp stamp;  // of a folder, its inode alone
    // Takes in each part of the stamp: if one were left out, two versions that differ only there
    // would share an inode number, and with it the kernel's cached pages.
    bool operator<(const NodeKey &other) const {
        const SourceStamp &a = stamp, &b = other.stamp;
        return std::tie(parent, name, a.dev, a.ino, a.size, a.mtime.tv_sec, a.mtime.tv_nsec, a.ctime.tv_sec,
                        a.ctime.tv_nsec) < std::tie(other.parent, other.name, b.dev, b.ino, b.size, b.mtime.tv_sec,
                                                    b.mtime.tv_nsec, b.ctime.tv_sec, b.ctime.tv_nsec);
    }
};

// A folder's size and times move whenever entries come or go. Only its device and inode enter the
// key, so the folder keeps its number while its contents change.
NodeKey KeyOf(fuse_ino_t parent, const std::string &name, const struct stat &st) {
    SourceStamp stamp;
    if (S_ISDIR(st.st_mode)) {
        stamp.dev = st.st_dev;
        stamp.ino = st.st_ino;
    } else {
        stamp = StampOf(st);
    }
    return NodeKey{parent, name, stamp};
}

// An open source file; closed when the last reader and read-ahead are done.
struct SourceFile {
    // Owned from construction on, so that early returns in Open() close it.
    int fd;
    SourceStamp stamp;                      // as opened: reads of another version fail
    std::shared_ptr<const WdfImage> image;  // Wav, with its blocks
    std::string shownPath;
    explicit SourceFile(int fdOpen) : fd(fdOpen) {}
    ~SourceFile() { ::close(fd); }
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;
};

// State of one open(), found through fi->fh. Reads of one handle may run in parallel, hence the
// atomics. They steer only read-ahead and logging: when two reads race on them, the cost is some
// read-ahead lost or queued twice, not wrong data.
struct OpenFile {
    NodeKind kind;
    std::shared_ptr<SourceFile> source;
    std::atomic<uint64_t> expectedOffset{0};  // where a reader in order reads next
    std::atomic<size_t> prefetchNext{0};      // first block not yet handed to read-ahead
    std::atomic<bool> fChangeLogged{false};
};

struct FolderItem {
    std::string name;
    fuse_ino_t ino;
    mode_t type;
    Listed entry;  // for readdirplus, which looks the entry up too
};

// A snapshot taken at opendir. Readdir() uses the kernel's offsets as indexes into it, so a rescan
// in the meantime neither skips nor repeats entries.
struct OpenFolder {
    std::vector<FolderItem> items;
};

// Blocks [first, last] of a file, decoded in one go by one worker.
struct Prefetch {
    // Keeps the descriptor and the block list alive when the reader closes the file before the
    // piece is decoded.
    std::shared_ptr<SourceFile> source;
    size_t first = 0;
    size_t last = 0;
};

// Block lists of files read lately, so that opening one again costs no walk.
class ImageShelf {
public:
    // A hit moves to the front without being copied, so the back of the list holds the image
    // unused for longest, which Put() drops first.
    std::shared_ptr<const WdfImage> Find(const SourceStamp &stamp) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = images_.begin(); it != images_.end(); ++it) {
            if ((*it)->stamp == stamp) {
                images_.splice(images_.begin(), images_, it);
                return images_.front();
            }
        }
        return nullptr;
    }
    void Put(std::shared_ptr<const WdfImage> image) {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += Cost(*image);
        images_.push_front(std::move(image));
        // The newest image stays even if it alone is over the limit. One dropped here lives on for
        // as long as an open file or a queued piece holds it.
        while (bytes_ > kImageShelfBytes && images_.size() > 1) {
            bytes_ -= Cost(*images_.back());
            images_.pop_back();
        }
    }

private:
    // An estimate: it counts the structure and its block array, not the header bytes or the
    // problem texts.
    static uint64_t Cost(const WdfImage &image) { return sizeof image + image.blocks.size() * sizeof(AudioBlock); }
    std::mutex mutex_;
    std::list<std::shared_ptr<const WdfImage>> images_;
    uint64_t bytes_ = 0;
};

// Gives a node what its attributes need without the memory of the block list. It copies field by
// field, so a field added to WdfImage reaches the nodes only when it is added here too.
std::shared_ptr<const WdfImage> WithoutBlocks(const WdfImage &image) {
    auto view = std::make_shared<WdfImage>();
    view->id = image.id;
    view->stamp = image.stamp;
    view->format = image.format;
    view->frames = image.frames;
    view->dataBytes = image.dataBytes;
    view->fileBytes = image.fileBytes;
    view->header = image.header;
    view->fDamaged = image.fDamaged;
    view->problems = image.problems;
    view->problemCount = image.problemCount;
    return view;
}

mode_t DirentType(NodeKind kind) { return kind == NodeKind::Folder ? S_IFDIR : S_IFREG; }

// Runs argv and returns its standard output; "" when it cannot be run.
std::string CaptureOutput(const std::vector<std::string> &args) {
    // Close-on-exec keeps both ends out of children started by other threads at the same moment.
    // The copy that dup2 puts on the child's standard output does not carry the flag and stays
    // open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    // posix_spawn wants writable char pointers, so argv points into a copy that outlives the call.
    std::vector<std::string> argsCopy = args;
    std::vector<char *> argv;
    for (std::string &a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive an exec. The child therefore gets an empty mask and
    // default handling, whatever the calling thread and libfuse have set; libfuse ignores SIGPIPE,
    // for one.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        // Reads to the end before waiting for the child: one that prints more than the pipe holds
        // would block in write and not exit. The end is seen only because this process closed its
        // own write end above.
        for (;;) {
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
        // Collects the child, which would otherwise stay as a zombie for the life of the daemon; a
        // wait cut short by a signal is taken up again.
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(fds[0]);
    return out;
}

}  // namespace

// One object for the whole mount, used at once by libfuse's request threads and the helper
// threads. Requests hold their nodes by shared_ptr, so a Forget() running beside them cannot free
// a node in use. tableMutex_ covers inode numbers and nodes, handlesMutex_ the open handles,
// workMutex_ the queue, the watches and the stop flag, and each node has a lock for its changing
// part.
class MountState {
public:
    MountState(const MountSettings &settings, MountLog &log)
        : settings_(settings), log_(log), cache_(settings.cacheBytes) {
        // The root is made by hand because no lookup leads to it. It is its own parent, so ".." in
        // the root's listing stays at the root.
        auto root = std::make_shared<Node>();
        root->ino = FUSE_ROOT_ID;
        root->parent = FUSE_ROOT_ID;
        root->kind = NodeKind::Folder;
        root->sourcePath = settings.sourceRoot;
        if (::stat(root->sourcePath.c_str(), &root->st) == 0) {
            root->stamp.dev = root->st.st_dev;
            root->stamp.ino = root->st.st_ino;
        }
        root->lookups = 1;
        nodes_[FUSE_ROOT_ID] = root;
        // Non-blocking, so that ChangeLoop() can read until nothing is left. A failure leaves -1,
        // and the mount then works without change notices.
        watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Polled beside the watch, so that Stop() can end a wait that has no time limit.
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    // Stop() must have run if Start() did: destroying a thread that is still joinable ends the
    // process, and ChangeLoop() uses both descriptors.
    ~MountState() {
        if (watchFd_ >= 0) ::close(watchFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }
    MountState(const MountState &) = delete;
    MountState &operator=(const MountState &) = delete;

    // Must come after the move to the background, since a fork takes only the calling thread
    // along.
    void Start(fuse_session *session) {
        session_ = session;
        if (watchFd_ < 0) {
            log_.Write(LOG_WARNING, std::string("changes in the source are not watched (inotify: ") +
                                        std::strerror(errno) + "); sizes may lag by " +
                                        std::to_string(static_cast<int>(kKernelCacheSeconds)) + " s");
        }
        // hardware_concurrency() may return 0 when the count is unknown; raising it to 2 ensures
        // one worker. One core gives 1 worker, six give 3, eight or more give 4.
        const unsigned cores = std::max(2U, std::thread::hardware_concurrency());
        const unsigned workers = std::min(4U, cores / 2);
        for (unsigned i = 0; i < workers; ++i) helpers_.push_back(StartQuietThread([this] { PrefetchLoop(); }));
        helpers_.push_back(StartQuietThread([this] { ChangeLoop(); }));
    }

    void Stop() {
        {
            // The flag is set under the lock, so that a worker between testing it and going to
            // sleep cannot miss the notification.
            std::lock_guard<std::mutex> lock(workMutex_);
            fStopping_ = true;
        }
        workReady_.notify_all();
        // ChangeLoop() sleeps in poll and not on the condition variable, so it needs a wake-up of
        // its own.
        Wake();
        for (std::thread &thread : helpers_) thread.join();
        helpers_.clear();
        // Pieces not begun are dropped, which lets go of their source files. No lock is needed
        // once the helpers are joined.
        prefetches_.clear();
    }

    // ---- Operations -------------------------------------------------------

    void Init(fuse_conn_info *conn) {
        // Many readers at once: the kernel may keep more reads in flight.
        conn->max_background = 64;
        // Three quarters of the limit: from there on the kernel takes the mount for congested and
        // holds back its own read-ahead.
        conn->congestion_threshold = 48;
        // An inode's pages are all of one version of its source: reads need
        // no look at the attributes first.
        conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    }

    // The folder's lock is released before EntryFor() takes the lock of the entry's node, so that
    // no thread holds two node locks at once.
    void Lookup(fuse_req_t req, fuse_ino_t parentIno, const char *name) {
        const std::shared_ptr<Node> parent = FindNode(parentIno);
        if (!parent) return Error(req, ENOENT);
        if (parent->kind != NodeKind::Folder) return Error(req, ENOTDIR);
        Listed entry;
        {
            std::lock_guard<std::mutex> lock(parent->mutex);
            const int err = ResolveLocked(*parent, name, &entry);
            if (err != 0) return Error(req, err);
        }
        const fuse_entry_param e = EntryFor(*parent, entry);
        fuse_reply_entry(req, &e);
    }

    void Forget(fuse_ino_t ino, uint64_t count) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const auto it = nodes_.find(ino);
        if (it == nodes_.end() || ino == FUSE_ROOT_ID) return;
        Node &node = *it->second;
        // Clamped at 0, because the counter is unsigned: 3 lookups less a count of 5 would wrap to
        // a huge number and keep the node for good.
        node.lookups = count >= node.lookups ? 0 : node.lookups - count;
        // A request that still holds the node finishes with it. Its number stays in inos_, so the
        // same version under the same name comes back under the same inode.
        if (node.lookups == 0) nodes_.erase(it);
    }

    void Getattr(fuse_req_t req, fuse_ino_t ino) {
        const std::shared_ptr<Node> node = FindNode(ino);
        if (!node) return Error(req, ENOENT);
        struct stat attributes {};
        {
            std::lock_guard<std::mutex> lock(node->mutex);
            // The result needs no handling: when the source has changed or gone, the node answers
            // with the attributes last seen.
            RefreshLocked(*node);
            attributes = AttributesLocked(*node);
        }
        fuse_reply_attr(req, &attributes, kKernelCacheSeconds);
    }

    void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
        // The access mode is compared as a value: O_RDONLY is 0 and cannot be tested as a bit.
        if ((fi->flags & O_ACCMODE) != O_RDONLY) return Error(req, EROFS);
        const std::shared_ptr<Node> node = FindNode(ino);
        if (!node) return Error(req, ENOENT);
        if (node->kind == NodeKind::Folder) return Error(req, EISDIR);
        // A source that is no longer the version the node stands for (the
        // name given to another file, the file rewritten or gone): ESTALE
        // makes the kernel look the name up again and open what it finds.
        Fd fd(OpenSource(node->sourcePath));
        if (fd.get() < 0) return Error(req, errno == ENOENT ? ESTALE : errno);
        struct stat st {};
        // Looks at the open descriptor and not at the path, so the check holds for the very file
        // that will be read, even if the name is given to another file in between.
        if (::fstat(fd.get(), &st) != 0) return Error(req, errno);
        if (!S_ISREG(st.st_mode) || !(StampOf(st) == node->stamp)) return Error(req, ESTALE);
        // The SourceFile owns the descriptor from here on, so each return below closes it.
        auto source = std::make_shared<SourceFile>(fd.release());
        source->stamp = node->stamp;
        source->shownPath = node->shownPath;
        if (node->kind == NodeKind::Wav) {
            // A hit saves the walk over the whole file. The stamp is the key, so an image found
            // here describes the version just checked.
            std::shared_ptr<const WdfImage> image = shelf_.Find(node->stamp);
            if (!image) {
                ++walks_;
                // Each probe gets a new image id, and cached blocks are keyed by id and index, so
                // blocks decoded for one version cannot be served for another.
                Probe probe = ProbeSource(source->fd, true, NextImageId());
                // The file may have been rewritten between the fstat above and the end of the
                // walk. A different stamp, or contents that are no longer WDF, are treated like
                // any other change of version: the kernel is sent back to the name.
                if (probe.kind == ProbeKind::Wdf && !(probe.image->stamp == node->stamp)) return Error(req, ESTALE);
                if (probe.kind == ProbeKind::NotWdf) return Error(req, ESTALE);
                if (probe.kind != ProbeKind::Wdf) {
                    LogOnce(node->shownPath, "open", node->stamp, node->shownPath + ": cannot be opened: " + probe.reason);
                    return Error(req, EIO);
                }
                image = probe.image;
                shelf_.Put(image);
                LogDamage(node->shownPath, *image);
            }
            source->image = image;
        }
        // The inode's pages can only be of this version.
        fi->keep_cache = 1;
        // Nothing is ever written, so the kernel can skip the flush request it would send at each
        // close.
        fi->noflush = 1;
        auto open = std::make_unique<OpenFile>();
        open->kind = node->kind;
        open->source = std::move(source);
        // fh carries the bare address; files_ owns the object until ReleaseFile().
        fi->fh = reinterpret_cast<uint64_t>(open.get());
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            files_[open.get()] = std::move(open);
        }
        // A reply that fails means the open was interrupted, and the kernel then sends no release.
        // Without this call the handle and its descriptor would stay until the daemon ends.
        if (fuse_reply_open(req, fi) != 0) ReleaseFile(fi->fh);
    }

    // Serves one kernel read, which may run beside others on the same handle. A plain file is
    // copied from the source; a WAV is put together from its header and decoded blocks.
    void Read(fuse_req_t req, size_t size, off_t offset, fuse_file_info *fi) {
        auto *open = reinterpret_cast<OpenFile *>(fi->fh);
        const SourceFile &source = *open->source;
        // Filled before it is sent: no need to clear it first.
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
        uint8_t *out = buffer.get();
        if (!Unchanged(*open)) return Error(req, EIO);
        if (open->kind == NodeKind::Plain) {
            size_t done = 0;
            // A short pread is continued, because the kernel takes a reply shorter than asked for
            // as the end of the file.
            while (done < size) {
                const ssize_t got = ::pread(source.fd, out + done, size - done, offset + static_cast<off_t>(done));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return Error(req, errno);
                if (got == 0) break;
                done += static_cast<size_t>(got);
            }
            // Bytes read while the file changed may be of either version.
            if (!Unchanged(*open)) return Error(req, EIO);
            fuse_reply_buf(req, reinterpret_cast<const char *>(out), done);
            return;
        }
        const WdfImage &image = *source.image;
        const auto start = static_cast<uint64_t>(offset);
        if (start >= image.fileBytes) return (void)fuse_reply_buf(req, nullptr, 0);
        // Cut at the end of the WAV: for a file of 1000 bytes, 4096 bytes asked for at offset 600
        // give the range from 600 to 1000, and 400 bytes are sent.
        const uint64_t end = std::min<uint64_t>(image.fileBytes, start + size);
        // First, so that the workers decode what follows while this read is
        // served; and before the reply, after which the reader may close the
        // file and its release free *open.
        ReadAhead(*open, start, end);
        if (!FillWav(*open, start, end, out)) return Error(req, EIO);
        fuse_reply_buf(req, reinterpret_cast<const char *>(out), static_cast<size_t>(end - start));
    }

    void Release(fuse_file_info *fi) { ReleaseFile(fi->fh); }

    // False, logged once, when the open file's source is no longer the
    // version it was opened at: its old contents are gone.
    bool Unchanged(OpenFile &open) {
        struct stat st {};
        if (::fstat(open.source->fd, &st) == 0 && StampOf(st) == open.source->stamp) return true;
        // Of several reads that notice the change together, exchange() lets only the first one log
        // it.
        if (!open.fChangeLogged.exchange(true)) {
            log_.Write(LOG_WARNING, open.source->shownPath + ": changed while open; reads of the old contents fail");
        }
        return false;
    }

    void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
        const std::shared_ptr<Node> node = FindNode(ino);
        if (!node) return Error(req, ENOENT);
        if (node->kind != NodeKind::Folder) return Error(req, ENOTDIR);
        auto folder = std::make_unique<OpenFolder>();
        {
            std::lock_guard<std::mutex> lock(node->mutex);
            // The scan is forced: rewriting a file in place does not move its folder's stamp, so a
            // listing that relied on the stamp would show an old size.
            const int err = RefreshListingLocked(*node, true);
            if (err != 0) return Error(req, err);
            // "." and ".." must take places 0 and 1: Readdir() knows them by index.
            folder->items.push_back(FolderItem{".", node->ino, S_IFDIR, {}});
            folder->items.push_back(FolderItem{"..", node->parent, S_IFDIR, {}});
            for (const Listed &e : node->listing.entries) {
                if (e.mountName.empty()) continue;
                // This only settles the inode number; the node itself is made when a lookup or
                // readdirplus hands the entry to the kernel. The number listed is the one such a
                // lookup gives as long as the file has not changed.
                folder->items.push_back(
                    FolderItem{e.mountName, InoFor(KeyOf(node->ino, e.mountName, e.st)), DirentType(KindOf(e)), e});
            }
        }
        fi->fh = reinterpret_cast<uint64_t>(folder.get());
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            folders_[folder.get()] = std::move(folder);
        }
        if (fuse_reply_open(req, fi) != 0) ReleaseFolder(fi->fh);
    }

    // An offset is the index of the next item, and each entry carries its own index plus one. If
    // three of five items fit, the third carries 3, and the kernel's next call comes with offset
    // 3.
    void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi, bool fPlus) {
        const auto *folder = reinterpret_cast<const OpenFolder *>(fi->fh);
        const std::shared_ptr<Node> parent = fPlus ? FindNode(ino) : nullptr;
        if (fPlus && !parent) return Error(req, ENOENT);
        std::vector<char> buffer(size);
        size_t used = 0;
        for (auto i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < folder->items.size(); ++i) {
            const FolderItem &item = folder->items[i];
            const auto next = static_cast<off_t>(i + 1);
            if (!fPlus) {
                struct stat st {};
                st.st_ino = item.ino;
                st.st_mode = item.type;
                // The call returns the space the entry needs. When that is more than is left,
                // nothing was written and the entry waits for the next call.
                const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, item.name.c_str(), &st, next);
                if (need > size - used) break;
                used += need;
                continue;
            }
            // Every entry readdirplus returns counts as a lookup, "." and ".." apart.
            if (fuse_add_direntry_plus(req, nullptr, 0, item.name.c_str(), nullptr, 0) > size - used) break;
            // The entry is known to fit by now. Only then may EntryFor() run, because it counts a
            // lookup: one counted for an entry the kernel does not receive would not be forgotten,
            // and the node would stay.
            fuse_entry_param e{};
            // e.ino stays 0 for "." and "..", which tells the kernel that no lookup goes with
            // them.
            if (i < 2) {
                e.attr.st_ino = item.ino;
                e.attr.st_mode = item.type;
            } else {
                e = EntryFor(*parent, item.entry);
            }
            used += fuse_add_direntry_plus(req, buffer.data() + used, size - used, item.name.c_str(), &e, next);
        }
        // An offset past the last item adds nothing, and the empty reply ends the listing.
        fuse_reply_buf(req, buffer.data(), used);
    }

    void Releasedir(fuse_file_info *fi) { ReleaseFolder(fi->fh); }

    void Statfs(fuse_req_t req) {
        struct statvfs st {};
        if (::statvfs(settings_.sourceRoot.c_str(), &st) != 0) return Error(req, errno);
        // Nothing can be written here.
        st.f_bfree = st.f_bavail = 0;
        st.f_ffree = st.f_favail = 0;
        st.f_flag |= ST_RDONLY;
        fuse_reply_statfs(req, &st);
    }

    void Getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size) {
        const std::shared_ptr<Node> node = FindNode(ino);
        if (!node) return Error(req, ENOENT);
        std::string value;
        if (node->kind == NodeKind::Wav && std::strcmp(name, kInfoAttribute) == 0) {
            value = InfoOf(*node);
            // An empty text means that the source is no longer the node's version or that the tool
            // gave no output.
            if (value.empty()) return Error(req, EIO);
        } else if (ino == FUSE_ROOT_ID && std::strcmp(name, kStatsAttribute) == 0) {
            value = StatsText();
        } else {
            return Error(req, ENODATA);
        }
        // The usual protocol of extended attributes: a size of 0 asks only for the length, and a
        // buffer too small gets ERANGE. For a value of 300 bytes, size 0 returns 300, size 200
        // fails, and size 300 or more gets the bytes, without a terminating zero.
        if (size == 0) return (void)fuse_reply_xattr(req, value.size());
        if (size < value.size()) return Error(req, ERANGE);
        fuse_reply_buf(req, value.data(), value.size());
    }

    void Listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
        const std::shared_ptr<Node> node = FindNode(ino);
        if (!node) return Error(req, ENOENT);
        std::string names;
        // The list wants each name followed by a zero byte. With its length given, append() takes
        // that byte along: "user.wdf.info" adds 14 bytes, not 13.
        if (node->kind == NodeKind::Wav) names.append(kInfoAttribute, sizeof kInfoAttribute);
        if (ino == FUSE_ROOT_ID) names.append(kStatsAttribute, sizeof kStatsAttribute);
        if (size == 0) return (void)fuse_reply_xattr(req, names.size());
        if (size < names.size()) return Error(req, ERANGE);
        fuse_reply_buf(req, names.data(), names.size());
    }

private:
    static void Error(fuse_req_t req, int err) { fuse_reply_err(req, err); }

    // What is neither a folder nor a WAV comes out as Plain, hidden entries too, so callers pass
    // only entries that have a mount name.
    static NodeKind KindOf(const Listed &entry) {
        return entry.shownAs == ShownAs::Folder ? NodeKind::Folder
               : entry.shownAs == ShownAs::Wav  ? NodeKind::Wav
                                                : NodeKind::Plain;
    }

    // Atomic, because the threads of one scan and several requests draw ids at the same time.
    uint64_t NextImageId() { return nextImageId_++; }

    std::shared_ptr<Node> FindNode(fuse_ino_t ino) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const auto it = nodes_.find(ino);
        return it == nodes_.end() ? nullptr : it->second;
    }

    // The inode number of a name that stands for a source file: the same
    // for as long as the daemon runs, never given to anything else.
    fuse_ino_t InoFor(const NodeKey &key) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        return InoForLocked(key);
    }
    // The caller holds tableMutex_. emplace() leaves the number of a known key alone, and nextIno_
    // moves on only when its value was used. Entries are not removed from inos_, which keeps a
    // number from passing to another file after its node is forgotten.
    fuse_ino_t InoForLocked(const NodeKey &key) {
        const auto [it, fNew] = inos_.emplace(key, nextIno_);
        if (fNew) ++nextIno_;
        return it->second;
    }

    // The entry of a lookup: the entry's node, one lookup more, with the
    // entry's attributes.
    fuse_entry_param EntryFor(const Node &parent, const Listed &entry) {
        const NodeKind kind = KindOf(entry);
        std::shared_ptr<Node> node;
        {
            // Number, node and count are settled under one hold of the lock. Otherwise a Forget()
            // in between could take the node out of the table before the new lookup is counted,
            // and the kernel would hold an inode that FindNode() does not know.
            std::lock_guard<std::mutex> lock(tableMutex_);
            const NodeKey key = KeyOf(parent.ino, entry.mountName, entry.st);
            const fuse_ino_t ino = InoForLocked(key);
            std::shared_ptr<Node> &slot = nodes_[ino];
            // Filled only when the number has no node at present; an existing node already stands
            // for the same key, and so for the same version.
            if (!slot) {
                slot = std::make_shared<Node>();
                slot->ino = ino;
                slot->parent = parent.ino;
                slot->kind = kind;
                slot->sourcePath = parent.sourcePath + "/" + entry.sourceName;
                slot->shownPath =
                    parent.shownPath.empty() ? entry.sourceName : parent.shownPath + "/" + entry.sourceName;
                slot->stamp = key.stamp;
            }
            ++slot->lookups;
            node = slot;
        }
        fuse_entry_param e{};
        e.ino = node->ino;
        // Inode numbers are not reused while the daemon runs, so the generation can stay constant.
        e.generation = 1;
        {
            std::lock_guard<std::mutex> lock(node->mutex);
            // Size and modification time are the same for an equal key, but the access time may
            // have moved. The image is set only once, since it belongs to the version and not to
            // the moment; an entry shown as Wav carries one from Classify().
            node->st = entry.st;
            if (kind == NodeKind::Wav && !node->image) node->image = WithoutBlocks(*entry.image);
            e.attr = AttributesLocked(*node);
        }
        e.attr_timeout = kKernelCacheSeconds;
        e.entry_timeout = kKernelCacheSeconds;
        return e;
    }

    // ---- Folders ----------------------------------------------------------

    // The entry shown as name in the folder, with the folder and the entry
    // looked at afresh. 0 or an errno.
    int ResolveLocked(Node &folder, const std::string &name, Listed *pEntry) {
        // The cheap way first: this scans only when the folder's own stamp has moved, and
        // otherwise costs one stat.
        int err = RefreshListingLocked(folder, false);
        if (err != 0) return err;
        auto found = folder.listing.byMountName.find(name);
        bool fFresh = false;
        if (found != folder.listing.byMountName.end()) {
            const Listed &entry = folder.listing.entries[found->second];
            struct stat st {};
            const std::string path = folder.sourcePath + "/" + entry.sourceName;
            // The entry is compared by a stat of its own, so an unchanged file in an unchanged
            // folder is resolved with two stats and no scan.
            fFresh = ::stat(path.c_str(), &st) == 0 && StampOf(st) == StampOf(entry.st);
        }
        if (!fFresh) {
            // Gone, changed, or not listed: a file may also have become a
            // WDF file in place, which the folder's stamp does not show.
            err = RefreshListingLocked(folder, true);
            if (err != 0) return err;
            // Searched for again, because the scan rebuilt both the map and the entries that the
            // old iterator led to.
            found = folder.listing.byMountName.find(name);
            if (found == folder.listing.byMountName.end()) return ENOENT;
        }
        *pEntry = folder.listing.entries[found->second];
        return 0;
    }

    // Reads the folder again when it changed or when fForce; entries whose
    // stamps did not change keep what their walk found.
    int RefreshListingLocked(Node &folder, bool fForce) {
        struct stat st {};
        if (::stat(folder.sourcePath.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        folder.st = st;
        Listing &listing = folder.listing;
        if (listing.fValid && !fForce && listing.stamp == StampOf(st)) return 0;
        // The watch is set before the names are read. A change after this point raises an event,
        // while one falling between a read and a later watch would go unnoticed.
        Watch(folder);

        Fd dirFd(::open(folder.sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() < 0) return errno;
        // fdopendir takes over the descriptor it is given, and closedir closes it. The duplicate
        // leaves dirFd valid for fstatat and for its own closing.
        DIR *dir = ::fdopendir(::dup(dirFd.get()));
        if (dir == nullptr) return errno;
        std::unordered_map<std::string, size_t> previous;
        // Indexes into the old entries, which stay in place until the new ones are moved over them
        // below.
        for (size_t i = 0; i < listing.entries.size(); ++i) previous[listing.entries[i].sourceName] = i;
        std::vector<Listed> entries;
        std::vector<size_t> toWalk;
        while (const dirent *d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            Listed e;
            e.sourceName = name;
            // Through symbolic links; a dangling one is not shown.
            if (::fstatat(dirFd.get(), name.c_str(), &e.st, 0) != 0) continue;
            const auto old = previous.find(name);
            // An equal stamp carries over the verdict with the image, and that includes Hidden: a
            // file found not to be WDF is not probed again until it changes.
            if (old != previous.end() && StampOf(listing.entries[old->second].st) == StampOf(e.st)) {
                const Listed &known = listing.entries[old->second];
                e.shownAs = known.shownAs;
                e.image = known.image;
            } else if (S_ISDIR(e.st.st_mode)) {
                e.shownAs = ShownAs::Folder;
            } else if (S_ISREG(e.st.st_mode) && !IsUnfinishedOutputName(name)) {
                // An index and not a reference, since push_back may move the elements. Unfinished
                // outputs, FIFOs, sockets and devices come into none of these branches and keep
                // the default, Hidden.
                toWalk.push_back(entries.size());
            }
            entries.push_back(std::move(e));
        }
        ::closedir(dir);
        const std::string prefix = folder.shownPath.empty() ? "" : folder.shownPath + "/";
        // Starts only once the vector is complete and its elements stay where they are. Each call
        // writes to its own entry, so the threads need no lock for them.
        RunInParallel(toWalk.size(), [&](size_t k) { Classify(folder.sourcePath, prefix, entries[toWalk[k]]); });

        // Names are given out anew over the whole folder and not just for new files, because one
        // entry that comes or goes can decide whether another's name is free.
        std::vector<NamingEntry> naming;
        for (const Listed &e : entries) naming.push_back(NamingEntry{e.sourceName, e.shownAs});
        std::vector<std::string> clashes;
        const std::vector<std::string> names = MountNames(naming, &clashes);
        listing.entries = std::move(entries);
        listing.byMountName.clear();
        // names answers naming place by place, so index i means the same entry in all three
        // vectors.
        for (size_t i = 0; i < names.size(); ++i) {
            listing.entries[i].mountName = names[i];
            if (!names[i].empty()) listing.byMountName[names[i]] = i;
        }
        for (const std::string &clash : clashes) {
            LogOnce(prefix + clash, "clash", StampOf(st),
                    prefix + clash + ": not shown: " + clash + ".wav, the name it would take, is taken");
        }
        // st was taken before the names were read. An entry added during the scan moves the
        // folder's stamp beyond the one stored here, so the next call scans again.
        listing.stamp = StampOf(st);
        listing.fValid = true;
        return 0;
    }

    // What a regular file in a folder is shown as.
    void Classify(const std::string &folderPath, const std::string &prefix, Listed &e) {
        // Runs on several threads at once: the entry belongs to this call alone, and the counters,
        // ids and messages it shares are atomic or locked. The entry stays Hidden unless the probe
        // below finds something to show.
        e.shownAs = ShownAs::Hidden;
        const std::string shown = prefix + e.sourceName;
        Fd fd(OpenForWalk(folderPath + "/" + e.sourceName));
        if (fd.get() < 0) {
            LogOnce(shown, "walk", StampOf(e.st), shown + ": not shown: " + std::strerror(errno));
            return;
        }
        ++walks_;
        const Probe probe = ProbeSource(fd.get(), false, NextImageId());
        switch (probe.kind) {
            case ProbeKind::Wdf:
                e.shownAs = ShownAs::Wav;
                e.image = probe.image;
                // The stamp the walk saw, which the listing then compares with.
                ::fstat(fd.get(), &e.st);
                LogDamage(shown, *probe.image);
                break;
            case ProbeKind::NotWdf:
                // Without fAll a file that is not WDF stays hidden, and no message is logged for
                // it.
                if (settings_.fAll) e.shownAs = ShownAs::Plain;
                break;
            case ProbeKind::Unshowable:
            case ProbeKind::Failed:
                LogOnce(shown, "walk", StampOf(e.st), shown + ": not shown: " + probe.reason);
                break;
        }
    }

    // ---- Change notices ---------------------------------------------------

    // Watches a listed folder; called with its lock held.
    void Watch(Node &folder) {
        if (watchFd_ < 0) return;
        // For a folder already watched, inotify returns the descriptor it gave before, so each
        // scan can call this again. Two mounted folders that lead to one source folder, through a
        // symbolic link for instance, share a descriptor, which is why watched_ keeps a set of
        // inodes for each.
        const int wd = ::inotify_add_watch(watchFd_, folder.sourcePath.c_str(), kWatchedChanges);
        if (wd < 0) {
            LogOnce(folder.shownPath, "watch", StampOf(folder.st),
                    (folder.shownPath.empty() ? std::string(".") : folder.shownPath) + ": changes are not watched (" +
                        std::strerror(errno) + "); sizes there may lag by " +
                        std::to_string(static_cast<int>(kKernelCacheSeconds)) + " s");
            return;
        }
        std::lock_guard<std::mutex> lock(workMutex_);
        watched_[wd].insert(folder.ino);
    }

    // The eventfd adds up what is written, so a wake-up sent while ChangeLoop() is busy is still
    // there at its next poll.
    void Wake() {
        const uint64_t one = 1;
        if (wakeFd_ >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
        }
    }

    // Takes the kernel's names and inodes back where the source changed.
    // Runs outside any request: the kernel may wait for requests on the
    // folder before it answers.
    void ChangeLoop() {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
            // Without inotify only the first descriptor is polled, and the thread does nothing but
            // wait for Stop().
            const nfds_t count = watchFd_ >= 0 ? 2 : 1;
            if (::poll(fds, count, -1) < 0 && errno != EINTR) return;
            uint64_t wakes = 0;
            // Sets the wake-up counter back to 0. The descriptor is non-blocking, so this returns
            // at once when only the watch had something to report.
            [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &wakes, sizeof wakes);
            // A set, so that many events for one folder lead to a single scan.
            std::set<fuse_ino_t> folders;
            bool fOverflow = false;
            if (count == 2 && (fds[1].revents & POLLIN) != 0) {
                // A burst of changes settles before the folders are read again.
                ::poll(nullptr, 0, kChangeSettleMs);
                // Takes all that is queued; the non-blocking read fails once nothing is left.
                for (;;) {
                    const ssize_t got = ::read(watchFd_, buffer.data(), buffer.size());
                    if (got <= 0) break;
                    std::lock_guard<std::mutex> lock(workMutex_);
                    // Events have no fixed length: each header is followed by event->len bytes of
                    // name, and the next event begins after those.
                    for (ssize_t at = 0; at < got;) {
                        const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + at);
                        // The overflow event belongs to no folder, so it is remembered here and
                        // dealt with once the queue is empty.
                        if ((event->mask & IN_Q_OVERFLOW) != 0) fOverflow = true;
                        const auto it = watched_.find(event->wd);
                        if (it != watched_.end()) folders.insert(it->second.begin(), it->second.end());
                        // The kernel has dropped this watch, as it does when the folder is
                        // deleted. The folders behind it were collected just above, so they are
                        // still looked at this once.
                        if ((event->mask & IN_IGNORED) != 0) watched_.erase(event->wd);
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                }
            }
            {
                std::lock_guard<std::mutex> lock(workMutex_);
                // Tested before any scan, so that Stop() waits for at most the round already under
                // way.
                if (fStopping_) return;
            }
            if (fOverflow) {
                // Changes were lost: every name the kernel holds goes.
                std::lock_guard<std::mutex> lock(tableMutex_);
                for (const auto &[ino, node] : nodes_) {
                    if (node->kind == NodeKind::Folder) folders.insert(ino);
                }
            }
            // workMutex_ must be free here: FolderChanged() takes a node's lock and then, in
            // Watch(), workMutex_. Calling it with workMutex_ held would turn the lock order round
            // and could deadlock with a request that scans the same folder.
            for (fuse_ino_t folderIno : folders) FolderChanged(folderIno, fOverflow);
        }
    }

    // Reads a changed folder again and takes back its attributes and every
    // name whose entry changed (all of them with fAll): a changed file is
    // another inode, which the kernel then looks up.
    void FolderChanged(fuse_ino_t folderIno, bool fAll) {
        const std::shared_ptr<Node> folder = FindNode(folderIno);
        if (!folder) return;
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(folder->mutex);
            // Names with their versions before the scan, compared with those after it. A name that
            // is gone or has another stamp is taken back: if a.wav stood for a source of 100 bytes
            // and now stands for one of 200, the kernel must look it up again to get the new
            // inode.
            std::map<std::string, SourceStamp> before;
            for (const Listed &e : folder->listing.entries) {
                if (!e.mountName.empty()) before[e.mountName] = StampOf(e.st);
            }
            // A folder that cannot be read loses its listing, so the comparison takes back all the
            // names it had, and the next request scans afresh.
            if (RefreshListingLocked(*folder, true) != 0) folder->listing = Listing{};
            std::map<std::string, SourceStamp> after;
            for (const Listed &e : folder->listing.entries) {
                if (!e.mountName.empty()) after[e.mountName] = StampOf(e.st);
            }
            for (const auto &[name, stamp] : before) {
                const auto now = after.find(name);
                if (fAll || now == after.end() || !(now->second == stamp)) names.push_back(name);
            }
            // New names: the kernel may remember that they did not exist.
            for (const auto &[name, stamp] : after) {
                if (before.count(name) == 0) names.push_back(name);
            }
        }
        // Sent after the folder's lock is released: the kernel may first wait for a lookup in this
        // folder, and that lookup needs the lock. The negative offset takes back attributes only,
        // not cached contents.
        fuse_lowlevel_notify_inval_inode(session_, folderIno, -1, 0);
        for (const std::string &name : names) {
            // An error often means just that the kernel does not hold the name, so the result is
            // not looked at.
            fuse_lowlevel_notify_inval_entry(session_, folderIno, name.c_str(), name.size());
        }
    }

    // ---- Files ------------------------------------------------------------

    // The node's source seen afresh (its access time may have moved). When
    // the source is no longer what the node stands for, the node keeps what
    // it showed: it is the old version, which its readers may still read.
    // False then.
    bool RefreshLocked(Node &node) {
        struct stat st {};
        if (::stat(node.sourcePath.c_str(), &st) != 0) return false;
        // A folder stays the same while its device and inode do, however its entries change; a
        // file must match its whole stamp. Callers hold the node's lock.
        const bool fSame = node.kind == NodeKind::Folder
                               ? S_ISDIR(st.st_mode) && st.st_dev == node.stamp.dev && st.st_ino == node.stamp.ino
                               : S_ISREG(st.st_mode) && StampOf(st) == node.stamp;
        if (fSame) node.st = st;
        return fSame;
    }

    struct stat AttributesLocked(const Node &node) const {
        struct stat a {};
        const struct stat &s = node.st;
        a.st_ino = node.ino;
        // The write bits go, and setuid, setgid and sticky with them: 0644 is shown as 0444, 0755
        // as 0555.
        a.st_mode = static_cast<mode_t>(DirentType(node.kind) | (s.st_mode & 0555));
        // Hard links in the source are not shown as such: each name has an inode of its own, so a
        // file counts one link.
        a.st_nlink = node.kind == NodeKind::Folder ? s.st_nlink : 1;
        a.st_uid = s.st_uid;
        a.st_gid = s.st_gid;
        // A WAV has the size of its decoded form, not of its source. It must be the fileBytes that
        // Read() stops at, since programs rely on the size they are told.
        a.st_size = node.kind == NodeKind::Wav && node.image ? static_cast<off_t>(node.image->fileBytes) : s.st_size;
        a.st_blksize = kIoBlockBytes;
        // Counted in units of 512 bytes and rounded up: 1000 bytes give 2.
        a.st_blocks = (a.st_size + 511) / 512;
        a.st_atim = s.st_atim;
        a.st_mtim = s.st_mtim;
        a.st_ctim = s.st_ctim;
        return a;
    }

    // The bytes [start, end) of the WAV file into out.
    bool FillWav(OpenFile &open, uint64_t start, uint64_t end, uint8_t *out) {
        const std::shared_ptr<SourceFile> &source = open.source;
        const WdfImage &image = *source->image;
        // The WAV is the header, then the audio data of all blocks, then at most padding. The
        // range asked for may begin and end in any of these, so each part below copies only its
        // share and moves at forward.
        const uint64_t headerBytes = image.header.size();
        const uint64_t dataEnd = headerBytes + image.dataBytes;
        uint64_t at = start;
        if (at < headerBytes) {
            const uint64_t n = std::min(end, headerBytes) - at;
            std::memcpy(out, image.header.data() + at, static_cast<size_t>(n));
            at += n;
        }
        // Each pass copies from one block. Take a header of 44 bytes, blocks of 4096 decoded bytes
        // and the range from 4000 to 9000: data offset 3956 lies in block 0 and gives 140 bytes,
        // block 1 gives 4096 and block 2 the last 764, together 5000.
        while (at < std::min(end, dataEnd)) {
            const uint64_t dataAt = at - headerBytes;
            const size_t index = BlockAt(image, dataAt);
            const AudioBlock &block = image.blocks[index];
            // Holding pcm keeps the decoded bytes alive while they are copied, even if the cache
            // drops the block meanwhile.
            const BlockCache::Pcm pcm = cache_.Get(BlockKey{image.id, index}, Decoder(source, index));
            // One block that cannot be decoded fails the whole read, which the reader sees as EIO;
            // the part already copied is not sent.
            if (!pcm) return false;
            const uint64_t n = std::min(end - at, block.firstByte + block.pcmBytes - dataAt);
            std::memcpy(out + (at - start), pcm->data() + (dataAt - block.firstByte), static_cast<size_t>(n));
            at += n;
        }
        if (at < end) std::memset(out + (at - start), 0, static_cast<size_t>(end - at));  // the pad byte
        return true;
    }

    // Finds the first block that begins after dataAt and steps back one. With blocks beginning at
    // 0, 4096 and 8192, offset 4096 leads to index 2 and so to block 1. The blocks must be in
    // order and the first must begin at or before dataAt; otherwise the step back from 0 would
    // wrap.
    static size_t BlockAt(const WdfImage &image, uint64_t dataAt) {
        const auto it = std::upper_bound(image.blocks.begin(), image.blocks.end(), dataAt,
                                         [](uint64_t at, const AudioBlock &b) { return at < b.firstByte; });
        return static_cast<size_t>(it - image.blocks.begin()) - 1;
    }

    BlockCache::Decoder Decoder(const std::shared_ptr<SourceFile> &source, size_t index) {
        // The closure holds its own reference to the source, so the descriptor and block list last
        // as long as it does, even after the file is closed. A null result stands for failure.
        return [this, source, index]() -> BlockCache::Pcm {
            auto pcm = std::make_shared<std::vector<uint8_t>>();
            std::string why;
            if (!DecodeAudioBlock(source->fd, *source->image, index, pcm.get(), &why)) {
                LogOnce(source->shownPath, "read", source->image->stamp, source->shownPath + ": read failed: " + why);
                return nullptr;
            }
            return pcm;
        };
    }

    // After a read that continues the previous one, the blocks of the
    // next kReadAheadBytes are decoded in the background.
    void ReadAhead(OpenFile &open, uint64_t start, uint64_t end) {
        // Stores this read's end and fetches the previous one in a single step. A read that begins
        // elsewhere only sets the new expectation, and read-ahead starts with the next one that
        // follows on. The expectation begins at 0, so a first read from the start of the file
        // already counts as in order.
        if (open.expectedOffset.exchange(end) != start) return;
        const WdfImage &image = *open.source->image;
        const uint64_t headerBytes = image.header.size();
        // Nothing is decoded ahead while the read ends inside the header or once it reaches the
        // end of the data. The test also gives BlockAt() an offset that lies in a block.
        if (image.blocks.empty() || end < headerBytes || end >= headerBytes + image.dataBytes) return;
        const uint64_t dataAt = end - headerBytes;
        const size_t first = BlockAt(image, dataAt);
        // The window is cut at the last data byte, which keeps the offset inside the last block.
        const size_t last = BlockAt(image, std::min(image.dataBytes - 1, dataAt + kReadAheadBytes));
        size_t from = open.prefetchNext.load();
        // The stored position counts only if it lies in the window or just behind it. With first
        // 10 and last 26, a position of 20 goes on at 20, and 27 means that all is queued already.
        // A position of 5, which the reader has overtaken, or 40, left from before a jump back,
        // starts again at 10.
        if (from < first || from > last + 1) from = first;
        if (from > last) return;
        {
            std::lock_guard<std::mutex> lock(workMutex_);
            while (from <= last && prefetches_.size() < kMaxQueuedPrefetches) {
                Prefetch piece{open.source, from, from};
                // The piece grows until it holds 256 KiB or reaches the window's end: blocks of
                // 100 KiB go in threes, and a block larger than the limit goes alone.
                for (uint64_t bytes = image.blocks[from].pcmBytes; piece.last < last && bytes < kPrefetchPieceBytes;) {
                    bytes += image.blocks[++piece.last].pcmBytes;
                }
                from = piece.last + 1;
                prefetches_.push_back(std::move(piece));
                workReady_.notify_one();
            }
        }
        // When the queue was full, this is the first block left out, where the next read in order
        // takes up again.
        open.prefetchNext = from;
    }

    void PrefetchLoop() {
        for (;;) {
            Prefetch job;
            {
                std::unique_lock<std::mutex> lock(workMutex_);
                workReady_.wait(lock, [this] { return fStopping_ || !prefetches_.empty(); });
                // Tested before the queue is used, so stopping does not wait for pieces that are
                // still queued.
                if (fStopping_) return;
                job = std::move(prefetches_.front());
                prefetches_.pop_front();
            }
            // Decoding runs without the lock, so that the workers do so in parallel and readers
            // can go on queueing.
            for (size_t block = job.first; block <= job.last; ++block) {
                cache_.Prefetch(BlockKey{job.source->image->id, block}, Decoder(job.source, block));
            }
        }
    }

    void ReleaseFile(uint64_t fh) {
        // Declared before the lock, so it is destroyed after the lock is released: closing the
        // descriptor and freeing a block list then do not hold up other opens and releases.
        std::unique_ptr<OpenFile> open;
        std::lock_guard<std::mutex> lock(handlesMutex_);
        const auto it = files_.find(reinterpret_cast<OpenFile *>(fh));
        if (it != files_.end()) {
            open = std::move(it->second);
            files_.erase(it);
        }
    }

    void ReleaseFolder(uint64_t fh) {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        folders_.erase(reinterpret_cast<OpenFolder *>(fh));
    }

    // ---- Messages and attributes ------------------------------------------

    // Each message once per version of the file it is about.
    void LogOnce(const std::string &shownPath, const char *topic, const SourceStamp &stamp, const std::string &message) {
        {
            std::lock_guard<std::mutex> lock(loggedMutex_);
            // The key joins path and topic, so different topics about one file do not silence each
            // other. emplace() leaves an older stamp in place; if it differs, it is replaced and
            // the message goes out again. The message is written after this lock is released.
            const auto [it, fNew] = logged_.emplace(shownPath + '\n' + topic, stamp);
            if (!fNew && it->second == stamp) return;
            it->second = stamp;
        }
        log_.Write(LOG_WARNING, message);
    }

    void LogDamage(const std::string &shownPath, const WdfImage &image) {
        if (!image.fDamaged) return;
        std::string text = shownPath + ": damaged; the audio of what cannot be decoded is missing from its WAV file: ";
        for (size_t i = 0; i < image.problems.size(); ++i) text += (i > 0 ? "; " : "") + image.problems[i];
        // The image may hold fewer texts than problems counted: with 3 texts and a count of 10,
        // the line ends in "and 7 more problems".
        if (image.problemCount > image.problems.size()) {
            text += "; ... and " + std::to_string(image.problemCount - image.problems.size()) + " more problems";
        }
        LogOnce(shownPath, "damage", image.stamp, text);
    }

    // wdf info --json of the node's version; "" when the source is no
    // longer that version or the tool cannot run.
    std::string InfoOf(Node &node) {
        // Held while the tool runs: a second request for the same file waits and then finds the
        // stored text instead of starting another process.
        std::lock_guard<std::mutex> lock(node.mutex);
        if (!node.info.empty()) return node.info;
        if (!RefreshLocked(node)) return "";
        // The arguments go to the program as they are, without a shell, so no character in a path
        // needs quoting; "--" ends the options.
        std::string out = CaptureOutput({settings_.toolPath, "info", "--json", "--", node.sourcePath});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // Checked before and after the run, so that text is kept only if the source was the node's
        // version at both moments. An empty text is stored too, but counts as none, so the next
        // request tries again.
        if (!RefreshLocked(node)) return "";
        node.info = out;
        return node.info;
    }

    // The figures are read one after the other under different locks, so they may belong to
    // slightly different moments.
    std::string StatsText() {
        const BlockCacheStats stats = cache_.stats();
        size_t openFiles = 0;
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            openFiles = files_.size();
        }
        return "{\"decoded_blocks\":" + std::to_string(stats.decoded) + ",\"cache_hits\":" + std::to_string(stats.hits) +
               ",\"cached_blocks\":" + std::to_string(stats.entries) + ",\"cached_bytes\":" + std::to_string(stats.bytes) +
               ",\"walks\":" + std::to_string(walks_.load()) + ",\"open_files\":" + std::to_string(openFiles) + "}";
    }

    const MountSettings settings_;
    MountLog &log_;
    fuse_session *session_ = nullptr;
    BlockCache cache_;
    ImageShelf shelf_;
    std::atomic<uint64_t> nextImageId_{1};
    std::atomic<uint64_t> walks_{0};
    // Both are set in the constructor and then left alone, so the threads use them without a lock;
    // -1 means not available.
    int watchFd_ = -1;
    int wakeFd_ = -1;

    std::mutex tableMutex_;
    // Numbers once given stay here, while nodes_ below holds only what the kernel currently refers
    // to.
    std::map<NodeKey, fuse_ino_t> inos_;
    std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes_;
    // Number 1 is the root's, so the others begin at 2.
    fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;

    // Guards the two maps, not the objects in them. Reads use their handle without this lock,
    // because the kernel sends a release only after the last request on the handle.
    std::mutex handlesMutex_;
    std::unordered_map<OpenFile *, std::unique_ptr<OpenFile>> files_;
    std::unordered_map<OpenFolder *, std::unique_ptr<OpenFolder>> folders_;

    // Lock order: a node's lock, then workMutex_ or tableMutex_.
    std::mutex workMutex_;
    std::condition_variable workReady_;
    bool fStopping_ = false;
    std::deque<Prefetch> prefetches_;
    std::map<int, std::set<fuse_ino_t>> watched_;  // watch descriptor -> folder nodes
    std::vector<std::thread> helpers_;

    std::mutex loggedMutex_;
    // For each path and topic, the version last reported.
    std::map<std::string, SourceStamp> logged_;
};

namespace {

// The pointer is the one SessionData() gave to the session. It passes through void *, so both
// places must mean the same type.
MountState &StateOf(fuse_req_t req) { return *static_cast<MountState *>(fuse_req_userdata(req)); }

// libfuse takes plain C function pointers, and only lambdas that capture nothing convert to them;
// the state therefore comes from the request, or from userdata in init, which has no request.
// Operations left null are answered by libfuse itself.
fuse_lowlevel_ops MakeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = [](void *userdata, fuse_conn_info *conn) { static_cast<MountState *>(userdata)->Init(conn); };
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char *name) { StateOf(req).Lookup(req, parent, name); };
    ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t count) {
        StateOf(req).Forget(ino, count);
        // A forget gets no answer from the kernel's point of view; this call only frees the
        // request.
        fuse_reply_none(req);
    };
    ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data *forgets) {
        for (size_t i = 0; i < count; ++i) StateOf(req).Forget(forgets[i].ino, forgets[i].nlookup);
        fuse_reply_none(req);
    };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info *) { StateOf(req).Getattr(req, ino); };
    ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) { StateOf(req).Open(req, ino, fi); };
    ops.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *fi) {
        StateOf(req).Read(req, size, offset, fi);
    };
    ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
        // The handle is freed before the reply, and the answer is 0 in any case, since the kernel
        // has no use for an error here.
        StateOf(req).Release(fi);
        fuse_reply_err(req, 0);
    };
    ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) { StateOf(req).Opendir(req, ino, fi); };
    ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi) {
        StateOf(req).Readdir(req, ino, size, offset, fi, false);
    };
    ops.readdirplus = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi) {
        StateOf(req).Readdir(req, ino, size, offset, fi, true);
    };
    ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
        StateOf(req).Releasedir(fi);
        fuse_reply_err(req, 0);
    };
    ops.statfs = [](fuse_req_t req, fuse_ino_t) { StateOf(req).Statfs(req); };
    ops.getxattr = [](fuse_req_t req, fuse_ino_t ino, const char *name, size_t size) {
        StateOf(req).Getxattr(req, ino, name, size);
    };
    ops.listxattr = [](fuse_req_t req, fuse_ino_t ino, size_t size) { StateOf(req).Listxattr(req, ino, size); };
    return ops;
}

}  // namespace

MountFs::MountFs(const MountSettings &settings, MountLog &log) : state_(std::make_unique<MountState>(settings, log)) {}

// Defined here, where MountState is complete: the unique_ptr needs the full type to delete it.
MountFs::~MountFs() = default;

// Made at the first call and kept until the process ends, so the reference stays valid for the
// whole session.
const fuse_lowlevel_ops &MountFs::Operations() {
    static const fuse_lowlevel_ops ops = MakeOperations();
    return ops;
}

// Lends the state without giving it away: the MountFs must outlive the session that holds this
// pointer.
void *MountFs::SessionData() const { return state_.get(); }

void MountFs::Start(fuse_session *session) { state_->Start(session); }

void MountFs::Stop() { state_->Stop(); }

}  // namespace wdftool
