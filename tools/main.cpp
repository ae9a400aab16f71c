// wdf - decode, encode, examine and verify WDF compressed audio files.
//
// Every WDF file is read and written through libwdf; other audio formats
// go through libsndfile.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "commands.h"
#include "mount/mount_command.h"
#include "safe_output.h"
#include "suggest.h"
#include "wdf_source.h"

#ifndef WDF_VERSION
// Used when the build defines no WDF_VERSION. It must be a string literal, because Run joins it to
// its neighbours at compile time.
#define WDF_VERSION "unknown"
#endif

namespace {

using namespace wdftool;

// Run checks the first word against this list before parsing and takes its suggestions from it. A
// subcommand registered with the app but absent here would be refused as unknown.
const std::vector<std::string> kCommands{"decode", "encode", "info", "verify", "compare", "mount", "umount"};

constexpr const char *kConvertJobs =
    "Threads in all: files converted at once, the rest shared by each file's work (default: one per core)";

// jobsHelp: what -j shares out for the command.
void AddJobOptions(CLI::App *cmd, JobOptions &jobs, const char *jobsHelp, const char *verbose) {
    cmd->add_option("-j,--jobs", jobs.jobs, jobsHelp)->check(CLI::Range(1U, 1024U));
    cmd->add_flag("-q,--quiet", jobs.fQuiet, "No progress bar and no notes (warnings and problems stay)");
    cmd->add_flag("-v,--verbose", jobs.fVerbose, verbose);
}

// Every option name of a command, for suggestions.
std::vector<std::string> OptionNames(const CLI::App *cmd) {
    std::vector<std::string> names{"--help"};
    for (const CLI::Option *opt : cmd->get_options()) {
        for (const std::string &n : opt->get_lnames()) names.push_back("--" + n);
        for (const std::string &n : opt->get_snames()) names.push_back("-" + n);
    }
    return names;
}

// Says what was wrong with the command line, in the tool's own words and
// on lines that start with "wdf:".
int ReportParseError(const CLI::App &app, const CLI::ParseError &e) {
    const std::vector<CLI::App *> used = app.get_subcommands();
    const CLI::App *cmd = used.empty() ? &app : used.front();
    const std::string where = used.empty() ? "" : cmd->get_name() + ": ";
    const std::string help = used.empty() ? "wdf --help" : "wdf " + cmd->get_name() + " --help";
    // Only without a subcommand does this error mean a missing command. Within one it means a
    // missing file or option, which the general message at the end reports in CLI11's words.
    if (e.get_name() == "RequiredError" && used.empty()) {
        std::fprintf(stderr, "wdf: a command is required: decode, encode, info, verify or compare (see wdf --help)\n");
        return kExitError;
    }
    const std::vector<std::string> extras = cmd->remaining();
    // Words can be left over when the parse failed for another reason, so the exit code is tested
    // too; otherwise the real error would be hidden behind them.
    if (!extras.empty() && e.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError)) {
        for (const std::string &extra : extras) {
            // A single "-" means standard input or output in this tool, so it is reported as an
            // argument and not as an option.
            if (extra.size() > 1 && extra[0] == '-') {
                // Drops an attached value, so that "--typ=wav" is compared and reported as
                // "--typ".
                const std::string option = extra.substr(0, extra.find('='));
                const std::string nearest = NearestWord(option, OptionNames(cmd));
                std::fprintf(stderr, "wdf: %sunknown option %s%s (see %s)\n", where.c_str(), option.c_str(),
                             nearest.empty() ? "" : ("; did you mean " + nearest + "?").c_str(), help.c_str());
            } else {
                std::fprintf(stderr, "wdf: %sunexpected argument \"%s\" (see %s)\n", where.c_str(), extra.c_str(),
                             help.c_str());
            }
        }
        return kExitError;
    }
    std::fprintf(stderr, "wdf: %s%s (see %s)\n", where.c_str(), e.what(), help.c_str());
    return kExitError;
}

// Registers the commands, parses the line into their option structs and runs the one chosen; its
// result is the exit status before standard output has been checked. CLI11 keeps references to
// these structs, so they live in this function beside the app.
int Run(int argc, char **argv) {
    CLI::App app{"wdf " WDF_VERSION " - decode, encode, examine and verify WDF compressed audio files.\n"
                 "Exit status: 0 success, 1 a WDF file is damaged, 2 usage error or a file that cannot be used.",
                 "wdf"};
    app.set_version_flag("-V,--version", "wdf " WDF_VERSION);
    // Exactly one subcommand: none raises the RequiredError that ReportParseError rewords, and the
    // dispatch below can rely on a single match.
    app.require_subcommand(1);
    app.footer("Run 'wdf COMMAND --help' for the options of a command. A FILE of - is standard input.");

    DecodeOptions decode;
    CLI::App *cmdDecode = app.add_subcommand("decode", "Decode WDF files to WAV, FLAC, AIFF, AU, raw PCM, Ogg Vorbis, Opus, CAF, W64 or RF64");
    cmdDecode->add_option("FILE.wdf", decode.inputs, "WDF files, or - for standard input (at most 2147483647 bytes)")->required();
    cmdDecode->add_option("-o,--output", decode.output,
                          "Output file (its extension names the format), folder, or - for standard output");
    cmdDecode->add_option("-t,--type", decode.type,
                          "Output type: wav, flac, aiff, au, raw, ogg, opus, caf, w64, rf64 (default: by the output's "
                          "name, else wav); it must agree with the output's extension");
    cmdDecode->add_option("--start", decode.start, "Start of the range to decode: seconds, mm:ss.sss or h:mm:ss.sss");
    cmdDecode->add_option("--end", decode.end, "End of the range to decode: seconds, mm:ss.sss or h:mm:ss.sss");
    // The range check refuses a typed 0 during the parse, so RunDecode does not see one from the
    // command line.
    cmdDecode->add_option("--rate", decode.rate, "Sampling rate of the output, in place of the header's (Hz)")
        ->check(CLI::Range(1U, 2147483647U));
    cmdDecode->add_flag("--fill-gaps", decode.fFillGaps,
                        "Silence in place of damaged blocks, so that the output keeps the file's time line");
    cmdDecode->add_flag("-f,--force", decode.fForce, "Overwrite existing outputs");
    AddJobOptions(cmdDecode, decode.jobs, kConvertJobs, "Every damaged block, not only the first 100");

    EncodeOptions encode;
    CLI::App *cmdEncode = app.add_subcommand("encode", "Encode audio files of any format libsndfile reads to WDF");
    cmdEncode->add_option("FILE", encode.inputs, "Audio files, or - for standard input (needs -o)")->required();
    cmdEncode->add_option("-o,--output", encode.output, "Output WDF file, or folder");
    cmdEncode->add_option("--bits", encode.bits, "Sample width, 8 or 16 (default: 8 for 8-bit sources, else 16)");
    cmdEncode->add_flag("--mono", encode.fMono, "Mix all channels down to one");
    cmdEncode->add_option("--block-bytes", encode.blockBytes, "PCM bytes per block, a multiple of 16 (default 4096)");
    // The upper level in the help text comes from kMaxEncoderLevel, so it follows the constant
    // when that changes.
    cmdEncode->add_option("--quality", encode.quality,
                          "Encoder search level 0 to " + std::to_string(kMaxEncoderLevel) +
                              " (0, the default, is the standard encoder; higher levels search for smaller errors)");
    cmdEncode->add_flag("-f,--force", encode.fForce, "Overwrite existing outputs");
    AddJobOptions(cmdEncode, encode.jobs, kConvertJobs, "A note for each padded file, not one for the batch");

    InfoVerifyOptions info;
    CLI::App *cmdInfo = app.add_subcommand("info", "Show format, duration, sizes, blocks and problems of WDF files");
    cmdInfo->add_option("FILE.wdf", info.files, "WDF files, or - for standard input")->required();
    cmdInfo->add_flag("--json", info.fJson, "One JSON object per file, one per line");
    AddJobOptions(cmdInfo, info.jobs,
                  "Threads in all: files examined at once, the rest walk each file's blocks (default: one per core)", "Every problem and note, not a summary");

    InfoVerifyOptions verify;
    CLI::App *cmdVerify = app.add_subcommand("verify", "Decode every block of WDF files and report problems");
    cmdVerify->add_option("FILE.wdf", verify.files, "WDF files, or - for standard input")->required();
    AddJobOptions(cmdVerify, verify.jobs, "Files examined at once (default: one per core)", "Every problem and note, not a summary");

    CompareOptions compare;
    CLI::App *cmdCompare = app.add_subcommand("compare", "SNR and peak error of a WDF file against its source");
    cmdCompare->add_option("ORIGINAL", compare.original, "The original audio (any format libsndfile reads), or -")->required();
    cmdCompare->add_option("FILE.wdf", compare.wdf, "The WDF file, or -")->required();

    // Adds mount and umount to the same app and keeps their options itself, so it must be built
    // before the parse and stay alive through Run.
    MountCommands mountCommands(app);

    // A first word that names no command would otherwise read as a missing one.
    const std::string first = argc > 1 ? argv[1] : "";
    // A word with a leading dash is left to the parser, so "wdf --help" and "wdf -V" pass. An
    // empty or absent first word passes too and ends in the parser's own error.
    if (!first.empty() && first[0] != '-' && std::find(kCommands.begin(), kCommands.end(), first) == kCommands.end()) {
        const std::string nearest = NearestWord(first, kCommands);
        std::fprintf(stderr, "wdf: unknown command \"%s\"%s (commands: decode, encode, info, verify, compare, mount, umount; see wdf --help)\n",
                     first.c_str(), nearest.empty() ? "" : ("; did you mean \"" + nearest + "\"?").c_str());
        return kExitError;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 also throws for --help and --version, with exit code 0, so these are answers and
        // not errors.
        if (e.get_exit_code() == 0) {
            // Help and version go out as every report does, so that a
            // failed write is told.
            std::ostringstream out, err;
            // Given two string streams, exit writes the text there instead of to the terminal,
            // which lets the help go through WriteStandardOutput.
            const int status = app.exit(e, out, err);
            WriteStandardOutput(out.str());
            std::fputs(err.str().c_str(), stderr);
            return status == 0 ? kExitOk : kExitError;
        }
        return ReportParseError(app, e);
    }

    // The mount daemon ends on signals by unmounting, not by the cleanup below.
    if (mountCommands.chosen()) return mountCommands.Run();
    InstallSignalCleanup();
    try {
        // An App converts to true when its subcommand was parsed. One of these five must be, since
        // a subcommand is required and the two mount commands have already returned.
        if (*cmdDecode) return RunDecode(decode);
        if (*cmdEncode) return RunEncode(encode);
        if (*cmdInfo) return RunInfo(info);
        if (*cmdVerify) return RunVerify(verify);
        if (*cmdCompare) return RunCompare(compare);
    } catch (const ToolError &e) {
        // Errors that concern a command as a whole arrive here; those thrown inside a file's task
        // have been turned into that file's report by RunFileTasks.
        std::fprintf(stderr, "wdf: %s\n", e.what());
        return e.status();
    }
    return kExitError;
}

}  // namespace

// Run finishes before the output is checked, so everything it printed is covered: a verify that
// found damage (1) but could not write its report ends with 2.
int main(int argc, char **argv) {
    // A report that could not be written is a failure, whatever the command.
    return FinishStandardOutput(Run(argc, argv));
}
