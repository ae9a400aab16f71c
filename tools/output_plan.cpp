#include "output_plan.h"

#include <filesystem>
#include <map>

#include "tool_common.h"

namespace wdftool {

namespace fs = std::filesystem;

std::vector<std::string> PlanOutputs(const std::vector<std::string> &inputs, const std::string &output,
                                     const std::string &ext) {
    std::vector<std::string> outputs;
    std::error_code ec;
    const bool fFolder = !output.empty() && output != "-" &&
                         (fs::is_directory(output, ec) || output.back() == '/' || inputs.size() > 1);
    if (output == "-" && inputs.size() > 1) {
        throw ToolError(kExitError, "standard output takes one input only");
    }
    if (fFolder) {
        if (fs::exists(output, ec) && !fs::is_directory(output, ec)) {
            throw ToolError(kExitError, "-o " + output + " must be a folder for several inputs, and is a file");
        }
        fs::create_directories(output, ec);
        if (ec) throw ToolError(kExitError, "cannot create the folder " + output + ": " + ec.message());
    }
    for (const std::string &input : inputs) {
        fs::path name(input);
        if (output.empty()) {
            outputs.push_back(name.replace_extension(ext).string());
        } else if (output == "-") {
            outputs.push_back("-");
        } else if (fFolder) {
            outputs.push_back((fs::path(output) / name.filename().replace_extension(ext)).string());
        } else {
            outputs.push_back(output);
        }
    }
    // Two inputs into one output, or an output that would replace its input.
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i] == "-") continue;
        const std::string key = fs::weakly_canonical(outputs[i], ec).string();
        auto [it, fNew] = seen.emplace(ec ? outputs[i] : key, i);
        if (!fNew) {
            throw ToolError(kExitError, inputs[it->second] + " and " + inputs[i] + " would both be written to " +
                                            outputs[i]);
        }
        if (fs::exists(inputs[i], ec) && fs::exists(outputs[i], ec) && fs::equivalent(inputs[i], outputs[i], ec)) {
            throw ToolError(kExitError, "the output " + outputs[i] + " is the input itself");
        }
    }
    return outputs;
}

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
            while (i < n && text[i] >= '0' && text[i] <= '9') {
                fractionNs += static_cast<uint64_t>(text[i] - '0') * scale;
                scale /= 10;
                ++i;
                ++fracDigits;
            }
            if (fracDigits == 0 && digits == 0) return std::nullopt;
        } else if (digits == 0) {
            return std::nullopt;
        }
        break;
    }
    if (i != n) return std::nullopt;
    // Minutes and seconds after a colon stay below 60.
    for (int k = 1; k < nFields; ++k) {
        if (fields[k] >= 60) return std::nullopt;
    }
    uint64_t seconds = 0;
    for (int k = 0; k < nFields; ++k) seconds = seconds * 60 + fields[k];
    // Far beyond any file, and small enough that frame counts cannot wrap.
    if (seconds > 1'000'000'000ULL) return std::nullopt;
    return seconds * 1'000'000'000ULL + fractionNs;
}

uint64_t FrameAtTime(uint64_t nanoseconds, unsigned rate) {
    const uint64_t seconds = nanoseconds / 1'000'000'000ULL;
    const uint64_t fraction = nanoseconds % 1'000'000'000ULL;
    return seconds * rate + (fraction * rate + 500'000'000ULL) / 1'000'000'000ULL;
}

}  // namespace wdftool
