// tool_common.h - exit statuses, per-file failures and findings shared by
// the commands of the wdf tool.
#ifndef WDF_TOOLS_TOOL_COMMON_H
#define WDF_TOOLS_TOOL_COMMON_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wdftool {

// Exit statuses; with several files the highest wins.
constexpr int kExitOk = 0;
constexpr int kExitDamaged = 1;  // a WDF file with a rejected or truncated block
constexpr int kExitError = 2;    // usage, missing or unreadable file, not a WDF file, failed output

// Ends the work on one file. The message names the cause without the file
// name; the caller puts the name in front.
class ToolError : public std::runtime_error {
public:
    ToolError(int status, const std::string &message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Something found in a file: damage (exit status 1) or a note.
struct Finding {
    bool fDamage = false;
    std::string kind;     // short name for JSON: "rejected-block", "truncated-block", ...
    int64_t offset = -1;  // file offset concerned, -1 when none
    std::string message;  // one sentence for people
};

// What a command reports for one file, printed in input order.
struct FileReport {
    int status = kExitOk;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

inline int WorseStatus(int a, int b) { return a > b ? a : b; }

}  // namespace wdftool

#endif
