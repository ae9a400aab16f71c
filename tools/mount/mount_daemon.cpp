// The mount's life: checks, the FUSE session, the move to the background,
// the loop, and the unmount when it ends.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "mount_command.h"
#include "mount_fs.h"
#include "tool_common.h"

namespace wdftool {

namespace {

// Threads the loop may run at once: enough for many readers of many files.
constexpr unsigned kMaxLoopThreads = 32;
// Up to this many threads stay when idle, so a pause between bursts of reads does not cost new
// threads afterwards.
constexpr unsigned kIdleLoopThreads = 16;

// Absolute path of an existing folder, with symbolic links resolved. Within() compares paths as
// plain text, which works only because both sides went through realpath first. The text in what
// opens the error message, as in "cannot mount on /x: not a folder".
std::string Resolved(const std::string &path, const char *what) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) throw ToolError(kExitError, std::string(what) + " " + path + ": " + std::strerror(errno));
    std::string resolved(real);
    std::free(real);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw ToolError(kExitError, std::string(what) + " " + path + ": not a folder");
    }
    return resolved;
}

// /a/b lies within /a because a slash follows the common prefix; /ab does not. Equal paths count
// as within. "/" is handled apart: it ends in the very slash that the last test looks for after
// the prefix.
bool Within(const std::string &path, const std::string &folder) {
    if (path == folder || folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string ThisProgram() {
    // readlink adds no terminating zero, so the string is built from the returned length.
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("wdf");
}

// An option value in libfuse's syntax: commas and backslashes escaped.
std::string OptionValue(const std::string &text) {
    // The path /a,b becomes /a\,b, so that the option parser does not cut it at the comma.
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The level passes unchanged as a syslog priority: libfuse numbers its levels as syslog does.
void SyslogFuseMessage(enum fuse_log_level level, const char *format, va_list args) {
    ::vsyslog(static_cast<int>(level), format, args);
}

// Undoes the steps RunMount() has reached when an exception leaves it; the flags and null pointers
// tell which those are. Unmounting and removing the handlers need the session, so both come before
// its destruction. RunMount() declares it after the MountFs, so it goes first, while the state
// that the session points to still exists.
struct Session {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_session *se = nullptr;
    fuse_loop_config *loop = nullptr;
    bool fHandlers = false;
    bool fMounted = false;
    ~Session() {
        if (fMounted) fuse_session_unmount(se);
        if (fHandlers) fuse_remove_signal_handlers(se);
        if (se != nullptr) fuse_session_destroy(se);
        if (loop != nullptr) fuse_loop_cfg_destroy(loop);
        fuse_opt_free_args(&args);
    }
};

}  // namespace

int RunMount(const MountOptions &options) {
    if (options.fFillGaps) {
        throw ToolError(kExitError,
                        "--fill-gaps is not available: libwdf's block records do not give the length of the gap a "
                        "skipped block leaves in the time line, so silence of the right length cannot be put there");
    }
    const std::string source = Resolved(options.source, "cannot show");
    const std::string mountpoint = Resolved(options.mountpoint, "cannot mount on");
    if (Within(mountpoint, source)) {
        throw ToolError(kExitError, "the mount point " + mountpoint + " lies inside " + source + ", which it would show");
    }
    if (Within(source, mountpoint)) {
        throw ToolError(kExitError, source + " lies inside the mount point " + mountpoint + ", which would hide it");
    }

    MountSettings settings;
    settings.sourceRoot = source;
    settings.fAll = options.fAll;
    // Widened before the shift, so that a large count of MiB does not overflow 32 bits: 64 becomes
    // 67108864.
    settings.cacheBytes = uint64_t{options.cacheMb} << 20;
    settings.toolPath = ThisProgram();
    MountLog log;
    MountFs fs(settings, log);

    Session session;
    std::vector<std::string> argv{"wdf", "-o", "ro,default_permissions,subtype=wdf,fsname=" + OptionValue(source)};
    for (const std::string &option : options.fuseOptions) {
        argv.push_back("-o");
        argv.push_back(option);
    }
    // libfuse keeps its own copy of each argument, which the Session destructor frees.
    for (const std::string &arg : argv) {
        if (fuse_opt_add_arg(&session.args, arg.c_str()) != 0) throw ToolError(kExitError, "no memory");
    }
    session.se = fuse_session_new(&session.args, &MountFs::Operations(), sizeof(fuse_lowlevel_ops), fs.SessionData());
    if (session.se == nullptr) throw ToolError(kExitError, "the FUSE options are refused (see above)");
    if (fuse_set_signal_handlers(session.se) != 0) throw ToolError(kExitError, "cannot handle signals");
    session.fHandlers = true;
    if (fuse_session_mount(session.se, mountpoint.c_str()) != 0) {
        throw ToolError(kExitError, "cannot mount on " + mountpoint + " (see above)");
    }
    session.fMounted = true;
    if (!options.fForeground) {
        // Only the calling thread goes on: no thread of ours runs before.
        if (fuse_daemonize(0) != 0) throw ToolError(kExitError, "cannot go to the background");
        log.UseSyslog();
        fuse_set_log_func(SyslogFuseMessage);
    }
    log.Write(LOG_INFO, "showing " + source + " at " + mountpoint);

    session.loop = fuse_loop_cfg_create();
    if (session.loop == nullptr) throw ToolError(kExitError, "no memory");
    fuse_loop_cfg_set_max_threads(session.loop, kMaxLoopThreads);
    fuse_loop_cfg_set_idle_threads(session.loop, kIdleLoopThreads);
    // The helpers send notices to the kernel through the session, so they start once it is mounted
    // and are joined before it is unmounted below.
    fs.Start(session.se);
    const int status = fuse_session_loop_mt(session.se, session.loop);
    fs.Stop();
    // Cleared first, so that the destructor does not unmount a second time.
    session.fMounted = false;
    fuse_session_unmount(session.se);
    // A signal ends the loop with its number: the normal end in the foreground.
    log.Write(status < 0 ? LOG_ERR : LOG_INFO,
              status < 0 ? "unmounted " + mountpoint + " after an error: " + std::strerror(-status)
                         : "unmounted " + mountpoint);
    return status < 0 ? kExitError : kExitOk;
}

}  // namespace wdftool
