#include "safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "tool_common.h"

namespace wdftool {

namespace {

// Temporary files that exist now. Creation, commit and the signal cleanup
// all hold the lock, so a signal never removes a committed output and no
// temporary file appears unregistered.
std::mutex g_tempLock;
std::set<std::string> g_tempFiles;
// Read once, before any worker starts: umask cannot be read without setting it.
mode_t g_umask = 022;
// Set before the work starts, read by the cleanup thread only.
std::atomic<void (*)()> g_interruptHook{nullptr};

void CleanupOnSignal(sigset_t set) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    std::lock_guard<std::mutex> lock(g_tempLock);
    for (const std::string &path : g_tempFiles) ::unlink(path.c_str());
    if (void (*pfnHook)() = g_interruptHook.load()) pfnHook();
    static const char kMessage[] = "wdf: interrupted; unfinished outputs removed\n";
    [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(128 + sig);
}

// ".NAME.part-XXXXXX", with NAME cut short (at a character boundary) when
// the whole would pass the longest name the folder takes, so that every
// name the target can have also has a temporary file. mkostemp's six
// letters keep cut names unique.
std::string HiddenTempName(const std::string &name, const std::filesystem::path &dir) {
    static const char kSuffix[] = ".part-XXXXXX";
    const long lNameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t nameMax = lNameMax > 0 ? static_cast<size_t>(lNameMax) : 255;
    const size_t room = nameMax > sizeof kSuffix ? nameMax - sizeof kSuffix : 1;  // sizeof counts the leading '.'
    size_t keep = std::min(name.size(), room);
    // Never end inside a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string hidden(1, '.');
    hidden.append(name, 0, keep);
    hidden += kSuffix;
    return hidden;
}

}  // namespace

void InstallSignalCleanup() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_umask = ::umask(0);
    ::umask(g_umask);
    // A closed pipe shows as EPIPE on the write, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::thread(CleanupOnSignal, set).detach();
}

void SetInterruptHook(void (*pfnHook)()) { g_interruptHook.store(pfnHook); }

// A target that is written in place: renaming a file over a device or a
// FIFO would replace the node itself (for root, /dev/null too).
bool IsStreamTarget(const std::string &target) {
    std::error_code ec;
    const auto st = std::filesystem::status(target, ec);
    return std::filesystem::is_character_file(st) || std::filesystem::is_fifo(st);
}

void CheckTargetFree(const std::string &target, bool fOverwrite) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(target, ec);
    if (!std::filesystem::exists(st)) return;
    if (IsStreamTarget(target)) return;
    if (std::filesystem::is_directory(st)) throw ToolError(kExitError, "the output " + target + " is a directory");
    if (!std::filesystem::is_regular_file(st) && !std::filesystem::is_symlink(st)) {
        throw ToolError(kExitError, "the output " + target + " is not a regular file");
    }
    if (!fOverwrite) throw ToolError(kExitError, "the output " + target + " exists (use -f to overwrite it)");
}

std::string ResolveLinks(const std::string &target) {
    namespace fs = std::filesystem;
    fs::path path(target);
    // As many links as the system itself follows.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path.string();
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) throw ToolError(kExitError, "cannot read the link " + path.string() + ": " + ec.message());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    throw ToolError(kExitError, "the output " + target + " is a chain of symbolic links that does not end");
}

SafeOutput::SafeOutput(std::string target, bool fOverwrite) : target_(std::move(target)), fOverwrite_(fOverwrite) {
    CheckTargetFree(target_, fOverwrite_);
    if (IsStreamTarget(target_)) {
        fDirect_ = true;
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw ToolError(kExitError, "cannot write " + target_ + ": " + std::strerror(errno));
        return;
    }
    resolved_ = ResolveLinks(target_);
    struct stat existing {};
    if (::stat(resolved_.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) throw ToolError(kExitError, "the output " + target_ + " leads to a directory");
        fKeepAttributes_ = S_ISREG(existing.st_mode);
        keepMode_ = existing.st_mode & 07777;
        keepUid_ = existing.st_uid;
        keepGid_ = existing.st_gid;
    }
    const std::filesystem::path path(resolved_);
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string pattern = (dir / HiddenTempName(path.filename().string(), dir)).string();
    std::lock_guard<std::mutex> lock(g_tempLock);
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        throw ToolError(kExitError, "cannot create a file in " + dir.string() + ": " + std::strerror(errno));
    }
    temp_ = pattern;
    g_tempFiles.insert(temp_);
}

SafeOutput::~SafeOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!fCommitted_ && !fDirect_) {
        std::lock_guard<std::mutex> lock(g_tempLock);
        ::unlink(temp_.c_str());
        g_tempFiles.erase(temp_);
    }
}

int SafeOutput::ReleaseFd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void SafeOutput::Commit() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fDirect_) {
        fCommitted_ = true;
        return;
    }
    // Temporary files are created 0600: a new output gets the usual mode, a
    // replaced file keeps its own, and its owner and group where the
    // system lets this user give them (a group of the user's own, or any
    // for root); else they are those of the user, as for a new file.
    if (fKeepAttributes_) {
        if (::chown(temp_.c_str(), keepUid_, keepGid_) != 0) {
            [[maybe_unused]] const int rcGroup = ::chown(temp_.c_str(), static_cast<uid_t>(-1), keepGid_);
        }
        ::chmod(temp_.c_str(), static_cast<mode_t>(keepMode_));
    } else {
        ::chmod(temp_.c_str(), 0666 & ~g_umask);
    }
    std::lock_guard<std::mutex> lock(g_tempLock);
    int rc = 0;
    if (fOverwrite_) {
        rc = ::rename(temp_.c_str(), resolved_.c_str());
    } else {
        rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, resolved_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No atomic no-replace rename here: a hard link refuses an existing name too.
            rc = ::link(temp_.c_str(), resolved_.c_str());
            if (rc == 0) ::unlink(temp_.c_str());
        }
    }
    if (rc != 0) {
        const int err = errno;
        if (err == EEXIST) throw ToolError(kExitError, "the output " + target_ + " appeared meanwhile (use -f to overwrite it)");
        throw ToolError(kExitError, "cannot rename the output into place as " + target_ + ": " + std::strerror(err));
    }
    fCommitted_ = true;
    g_tempFiles.erase(temp_);
}

}  // namespace wdftool
