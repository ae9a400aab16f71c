// safe_output.h - outputs that appear under their name only when complete.
//
// Each output is written to a temporary file beside its target and renamed
// into place at the end. Temporary files are registered, so that a failed
// conversion, SIGINT, SIGTERM or SIGHUP removes them. A target that is a
// character device or a FIFO (/dev/null, a named pipe) holds no file to
// lose: it is written directly and never renamed over. A target that is a
// symbolic link stays one: the file it leads to is replaced, as other
// audio tools write through a link; a file that is replaced keeps its
// mode and, where the system allows, its owner and group.
#ifndef WDF_TOOLS_SAFE_OUTPUT_H
#define WDF_TOOLS_SAFE_OUTPUT_H

#include <string>

namespace wdftool {

// Blocks the termination signals in the calling thread (and so in every
// thread it starts later) and starts a thread that, on such a signal,
// removes every registered temporary file and ends the process with
// 128 + signal. Call once, before other threads start.
void InstallSignalCleanup();

// Called by the cleanup thread on such a signal, after the temporary files
// are gone and before the process ends (the reports of finished files are
// printed there). Set once, before the work starts.
void SetInterruptHook(void (*pfnHook)());

// True when target (followed through symbolic links) is a character
// device or a FIFO, written in place.
bool IsStreamTarget(const std::string &target);

class SafeOutput {
public:
    // Refuses (ToolError, status 2) an existing target unless fOverwrite.
    // Creates the temporary file beside the target.
    SafeOutput(std::string target, bool fOverwrite);
    ~SafeOutput();  // removes the temporary file unless committed
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;

    // Where the output is written: the temporary file, or the target itself
    // when that is a device or a FIFO.
    const std::string &tempPath() const { return fDirect_ ? target_ : temp_; }
    // True when the target is written directly (a device or a FIFO).
    bool direct() const { return fDirect_; }
    const std::string &target() const { return target_; }
    // The open descriptor of the temporary file; the caller takes it over.
    int ReleaseFd();
    // Renames the temporary file into place (without replacing a file that
    // appeared meanwhile unless fOverwrite). Throws ToolError on failure.
    void Commit();

private:
    std::string target_;    // as named
    std::string resolved_;  // the file a symbolic link leads to, else target_
    std::string temp_;
    bool fKeepAttributes_ = false;  // an existing file is replaced: keep its mode, owner, group
    unsigned keepMode_ = 0, keepUid_ = 0, keepGid_ = 0;
    bool fOverwrite_;
    int fd_ = -1;
    bool fCommitted_ = false;
    bool fDirect_ = false;
};

// Refuses an existing target without fOverwrite (ToolError, status 2);
// a character device or a FIFO is always accepted.
void CheckTargetFree(const std::string &target, bool fOverwrite);

// The file a chain of symbolic links leads to (the name itself when it is
// none); throws ToolError for a chain that does not end.
std::string ResolveLinks(const std::string &target);

}  // namespace wdftool

#endif
