// job_runner.h - running one task per input file on N threads, with a
// progress bar on a terminal and the reports printed in input order.
#ifndef WDF_TOOLS_JOB_RUNNER_H
#define WDF_TOOLS_JOB_RUNNER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool_common.h"

namespace wdftool {

// A task adds the bytes it has done to its counter and returns its report.
// Every task owns what it opens; tasks share nothing else.
using FileTask = std::function<FileReport(std::atomic<uint64_t> &progress)>;

struct JobOptions {
    unsigned jobs = 0;      // 0: one per core
    bool fQuiet = false;    // no progress bar and no notes
    bool fVerbose = false;  // every line of a report, not a summary
};

// Runs the tasks (each with its file's name, for errors that escape it and
// for the bar, and the amount of work it will do), prints each report as
// soon as it and all before it are done, and returns the highest status.
// Interrupted by a termination signal, it prints the reports of the files
// that had finished before the process ends.
int RunFileTasks(const std::vector<FileTask> &tasks, const std::vector<std::string> &names,
                 const std::vector<uint64_t> &workSizes, const JobOptions &options);

// Writes text to standard output, remembering the first failure.
void WriteStandardOutput(const std::string &text);
// Flushes standard output; when it or any write to it failed, says so
// ("wdf: cannot write to standard output: ...") and returns at least
// status 2, else status.
int FinishStandardOutput(int status);

// The progress line for a terminal of the given width: a bar, the share
// done, the files finished of all, the time left when it can be told
// (secondsLeft < 0: not yet) and the name of the file being worked on, cut
// to fit. Never wider than width - 1 columns.
std::string ProgressLine(unsigned width, double fraction, size_t finished, size_t files, double secondsLeft,
                         const std::string &name);

}  // namespace wdftool

#endif
