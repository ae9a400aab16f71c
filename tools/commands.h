// commands.h - the commands of the wdf tool and their options.
#ifndef WDF_TOOLS_COMMANDS_H
#define WDF_TOOLS_COMMANDS_H

#include <string>
#include <vector>

#include "job_runner.h"

namespace wdftool {

struct DecodeOptions {
    std::vector<std::string> inputs;  // "-" is standard input
    std::string output;      // "" beside the input, "-" standard output, a file or a folder
    std::string type;        // -t: the output type ("" = by the output's name, else wav)
    std::string start, end;  // seconds or [h:]mm:ss.sss; "" = whole file
    unsigned rate = 0;       // --rate: the output's sampling rate (0 = the header's)
    bool fFillGaps = false;  // silence where blocks were skipped, keeping the time line
    bool fForce = false;
    JobOptions jobs;
};

// The search encoder's highest level (--quality).
constexpr unsigned kMaxEncoderLevel = 4;

struct EncodeOptions {
    std::vector<std::string> inputs;  // "-" is standard input
    std::string output;
    unsigned bits = 0;          // 0: 8 for 8-bit sources, else 16
    bool fMono = false;
    unsigned blockBytes = 4096;
    unsigned quality = 0;
    bool fForce = false;
    JobOptions jobs;
};

struct InfoVerifyOptions {
    std::vector<std::string> files;  // "-" is standard input
    bool fJson = false;
    JobOptions jobs;
};

struct CompareOptions {
    std::string original;
    std::string wdf;
};

int RunDecode(const DecodeOptions &options);
int RunEncode(const EncodeOptions &options);
int RunInfo(const InfoVerifyOptions &options);
int RunVerify(const InfoVerifyOptions &options);
int RunCompare(const CompareOptions &options);

}  // namespace wdftool

#endif
