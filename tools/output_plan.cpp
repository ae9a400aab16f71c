/*
 * Settles where each input's output goes and turns time texts into frame numbers. PlanOutputs
 * decides whether the output option means standard output, a folder or one file, names one output
 * per input, then refuses clashes. It only looks at the file system; MakeFolder makes the folder
 * it noted. Misuse is thrown as ToolError, while CheckInputsExist prints what is missing and
 * returns false. ParseTime gives nanoseconds, which FrameAtTime turns into a frame at a given
 * rate.
 */
#include "output_plan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "tool_common.h"
#include "wdf_source.h"

namespace wdftool {

namespace fs = std::filesystem;

// The dot is part of the result: "SIDE.WAV" gives ".wav", and a name without an extension gives
// "". tolower needs the unsigned char for bytes above 127.
std::string LowerExtension(const std::string &path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool NamesAudioFormat(const std::string &path) {
    static const char *const kAudio[] = {".wdf",  ".wav", ".wave", ".flac", ".aiff", ".aif", ".aifc", ".au",
                                         ".snd",  ".raw", ".pcm",  ".ogg",  ".oga",  ".opus", ".caf", ".w64",
                                         ".rf64", ".mp3", ".mp2",  ".m4a",  ".aac",  ".wma", ".wv",  ".ape",
                                         ".mka",  ".ac3", ".amr",  ".voc",  ".alac", ".dsf"};
    const std::string ext = LowerExtension(path);
    return std::find_if(std::begin(kAudio), std::end(kAudio), [&](const char *a) { return ext == a; }) != std::end(kAudio);
}

bool CheckInputsExist(const std::vector<std::string> &inputs, bool fQuietGiven) {
    bool fAll = true;
    size_t standardInputs = 0;
    for (const std::string &input : inputs) {
        if (IsStandardInput(input)) {
            if (++standardInputs == 2) {
                std::fprintf(stderr, "wdf: -: standard input can be read once only\n");
                fAll = false;
            }
            continue;
        }
        std::error_code ec;
        // A link whose target is gone passes the first test and fails the second, so it is
        // reported as missing.
        if (fs::exists(fs::symlink_status(input, ec)) && fs::exists(input, ec)) continue;
        std::string hint;
        // Reached only for a name that does not exist, so a file really called 5 brings no hint.
        if (fQuietGiven && !input.empty() && std::all_of(input.begin(), input.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            hint = " (-q is --quiet and takes no number; the encoder level is --quality " + input + ")";
        }
        std::fprintf(stderr, "wdf: %s: no such file%s\n", input.c_str(), hint.c_str());
        fAll = false;
    }
    return fAll;
}

OutputPlan PlanOutputs(const std::vector<std::string> &inputs, const std::string &output, const std::string &ext) {
    OutputPlan plan;
    std::vector<std::string> &outputs = plan.outputs;
    std::error_code ec;
    const bool fExistingFolder = !output.empty() && output != "-" && fs::is_directory(output, ec);
    const bool fSlash = !output.empty() && output.back() == '/';
    if (output == "-" && inputs.size() > 1) {
        throw ToolError(kExitError, "standard output takes one input only");
    }
    if (inputs.size() > 1 && !output.empty() && !fExistingFolder && !fSlash && NamesAudioFormat(output)) {
        // A file's name for several inputs is a slip (an option's value
        // taken for an input), not a folder to make.
        throw ToolError(kExitError, "-o " + output + " names one file, but " + std::to_string(inputs.size()) +
                                        " inputs were given (to write them into a folder, end its name with /)");
    }
    // Two inputs with "-o out" make out a folder even when it does not exist yet; with one input
    // it is then a file's name.
    const bool fFolder = !output.empty() && output != "-" && (fExistingFolder || fSlash || inputs.size() > 1);
    for (const std::string &input : inputs) {
        if (IsStandardInput(input) && output.empty()) {
            throw ToolError(kExitError, "standard input (-) has no name to give its output: name it with -o");
        }
    }
    if (fFolder) {
        if (fs::exists(output, ec) && !fs::is_directory(output, ec)) {
            throw ToolError(kExitError, "-o " + output + " must be a folder for several inputs, and is not one");
        }
        plan.folder = output;
    }
    for (const std::string &input : inputs) {
        fs::path name(IsStandardInput(input) ? std::string("stdin") : input);
        if (output.empty()) {
            outputs.push_back(name.replace_extension(ext).string());
        } else if (output == "-") {
            outputs.push_back("-");
        } else if (fFolder) {
            // Only the last part of the input's name is kept, so a/x.wdf and b/x.wdf get the same
            // output here, which the loop below refuses.
            outputs.push_back((fs::path(output) / name.filename().replace_extension(ext)).string());
        } else {
            outputs.push_back(output);
        }
    }
    // Two inputs into one output, or an output that would replace its input.
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i] == "-") continue;
        // Resolves links and ".." as far as the path exists, so that two spellings of one file
        // share a key. If that fails, the name as written serves.
        const std::string key = fs::weakly_canonical(outputs[i], ec).string();
        auto [it, fNew] = seen.emplace(ec ? outputs[i] : key, i);
        if (!fNew) {
            throw ToolError(kExitError, inputs[it->second] + " and " + inputs[i] + " would both be written to " +
                                            outputs[i]);
        }
        // Compares the files themselves, which also catches a hard link to the input.
        if (!IsStandardInput(inputs[i]) && fs::exists(inputs[i], ec) && fs::exists(outputs[i], ec) &&
            fs::equivalent(inputs[i], outputs[i], ec)) {
            throw ToolError(kExitError, "the output " + outputs[i] + " is the input itself");
        }
    }
    return plan;
}

void OutputPlan::MakeFolder() const {
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw ToolError(kExitError, "cannot create the folder " + folder + ": " + ec.message());
}

// Gives nanoseconds, or nullopt for text that is no time. "90" and "1:30" are both 90 seconds;
// "1:02:03.5" is 3723.5 seconds.
std::optional<uint64_t> ParseTime(const std::string &text) {
    // Up to three fields separated by ':', the last with an optional fraction.
    uint64_t fields[3] = {0, 0, 0};
    int nFields = 0;
    uint64_t fractionNs = 0;
    size_t i = 0;
    const size_t n = text.size();
    if (n == 0) return std::nullopt;
    for (;;) {
        if (nFields == 3) return std::nullopt;
        size_t digits = 0;
        uint64_t value = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            // Tested before the multiplication, so value stays near 10^10 at most and cannot wrap.
            if (value > 1'000'000'000ULL) return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        fields[nFields++] = value;
        if (i < n && text[i] == ':') {
            if (digits == 0) return std::nullopt;
            ++i;
            continue;
        }
        if (i < n && text[i] == '.') {
            ++i;
            uint64_t scale = 100'000'000ULL;
            size_t fracDigits = 0;
            // The first digit counts 10^8 ns, the second 10^7: ".25" gives 250,000,000. After nine
            // digits scale is 0, so further ones are read but add nothing.
            while (i < n && text[i] >= '0' && text[i] <= '9') {
                fractionNs += static_cast<uint64_t>(text[i] - '0') * scale;
                scale /= 10;
                ++i;
                ++fracDigits;
            }
            // "5." and ".5" pass, a lone "." does not.
            if (fracDigits == 0 && digits == 0) return std::nullopt;
        } else if (digits == 0) {
            return std::nullopt;
        }
        break;
    }
    if (i != n) return std::nullopt;
    // Minutes and seconds after a colon stay below 60.
    for (int k = 1; k < nFields; ++k) {
        // The first field is exempt: "90:00" is 5400 seconds.
        if (fields[k] >= 60) return std::nullopt;
    }
    uint64_t seconds = 0;
    for (int k = 0; k < nFields; ++k) seconds = seconds * 60 + fields[k];
    // Far beyond any file, and small enough that frame counts cannot wrap.
    if (seconds > 1'000'000'000ULL) return std::nullopt;
    return seconds * 1'000'000'000ULL + fractionNs;
}

// Rounds to the nearest frame, halves up. Whole seconds are split off because nanoseconds * rate
// could wrap 64 bits. At 44100, 1.5 seconds give 44100 + 22050 = 66150.
uint64_t FrameAtTime(uint64_t nanoseconds, unsigned rate) {
    const uint64_t seconds = nanoseconds / 1'000'000'000ULL;
    const uint64_t fraction = nanoseconds % 1'000'000'000ULL;
    return seconds * rate + (fraction * rate + 500'000'000ULL) / 1'000'000'000ULL;
}

}  // namespace wdftool
