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
    unsigned jobs = 0;     // 0: one per core
    bool fQuiet = false;   // no progress bar
};

// Runs the tasks (each with its file's name, for errors that escape it, and
// the amount of work it will do, for the bar), prints each report as soon
// as it and all before it are done, and returns the highest status.
int RunFileTasks(const std::vector<FileTask> &tasks, const std::vector<std::string> &names,
                 const std::vector<uint64_t> &workSizes, const JobOptions &options);

}  // namespace wdftool

#endif
