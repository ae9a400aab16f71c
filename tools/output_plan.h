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
// Standard input ("-") has no name to give its output: it needs -o, and
// is "stdin" inside a folder. Throws ToolError (status 2), before anything
// is created, for an -o that cannot serve (a name with the extension of
// an audio format, for several inputs), for two inputs that would meet in
// one output, and for an output that is its input.
struct OutputPlan {
    std::vector<std::string> outputs;  // one per input
    std::string folder;                // the folder they go into, "" when none

    // Creates the folder when missing; call once every check has passed.
    void MakeFolder() const;
};
OutputPlan PlanOutputs(const std::vector<std::string> &inputs, const std::string &output, const std::string &ext);

// The extension of path, lower case, with its dot; "" when none.
std::string LowerExtension(const std::string &path);
// Whether path's extension names an audio format (WDF, those the tool
// writes, and the common ones it does not, such as .mp3).
bool NamesAudioFormat(const std::string &path);

// Says "wdf: NAME: no such file" for every input that does not exist and
// returns false when there was one; more than one "-" is refused. With
// fQuietGiven, a missing input that is a number gets a word on -q.
bool CheckInputsExist(const std::vector<std::string> &inputs, bool fQuietGiven);

// A time of "90", "90.25", "1:30.250" or "1:01:30": nanoseconds, or
// nothing when the text is not a time.
std::optional<uint64_t> ParseTime(const std::string &text);
// The frame nearest to a time at a rate.
uint64_t FrameAtTime(uint64_t nanoseconds, unsigned rate);

}  // namespace wdftool

#endif
