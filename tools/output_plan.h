// output_plan.h - which output each input goes to, and time values on the
// command line.
#ifndef WDF_TOOLS_OUTPUT_PLAN_H
#define WDF_TOOLS_OUTPUT_PLAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wdftool {

// Outputs for inputs: without -o beside each input with extension ext;
// with -o naming a folder (an existing directory, a name ending in "/",
// or several inputs) inside it, created when missing; else -o itself.
// Throws ToolError (status 2) for an -o that cannot serve, for two inputs
// that would meet in one output, and for an output that is its input.
std::vector<std::string> PlanOutputs(const std::vector<std::string> &inputs, const std::string &output,
                                     const std::string &ext);

// A time of "90", "90.25", "1:30.250" or "1:01:30": nanoseconds, or
// nothing when the text is not a time.
std::optional<uint64_t> ParseTime(const std::string &text);
// The frame nearest to a time at a rate.
uint64_t FrameAtTime(uint64_t nanoseconds, unsigned rate);

}  // namespace wdftool

#endif
