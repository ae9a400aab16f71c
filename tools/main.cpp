// wdf - decode, encode, examine and verify WDF compressed audio files.
//
// Every WDF file is opened through the MMIO layer with the WDF IOProc
// installed; other audio formats go through libsndfile.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "codec.h"
#include "commands.h"
#include "mount/mount_command.h"
#include "safe_output.h"
#include "wdf_source.h"
#include "write_behind.h"

#ifndef WDF_VERSION
#define WDF_VERSION "unknown"
#endif

namespace {

using namespace wdftool;

void AddJobOptions(CLI::App *cmd, JobOptions &jobs) {
    cmd->add_option("-j,--jobs", jobs.jobs, "Files converted at once (default: one per core)")
        ->check(CLI::Range(1U, 1024U));
    cmd->add_flag("-q,--quiet", jobs.fQuiet, "No progress bar and no notes");
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"wdf " WDF_VERSION " - decode, encode, examine and verify WDF compressed audio files.\n"
                 "Exit status: 0 success, 1 a WDF file is damaged, 2 usage error or a file that cannot be used.",
                 "wdf"};
    app.set_version_flag("--version", "wdf " WDF_VERSION);
    app.require_subcommand(1);
    app.footer("Run 'wdf COMMAND --help' for the options of a command.");

    DecodeOptions decode;
    CLI::App *cmdDecode = app.add_subcommand("decode", "Decode WDF files to WAV, FLAC, AIFF, AU or raw PCM");
    cmdDecode->add_option("inputs", decode.inputs, "WDF files")->required();
    cmdDecode->add_option("-o,--output", decode.output,
                          "Output file (its extension names the format), folder, or - for a WAV stream on standard output");
    cmdDecode->add_option("-t,--type", decode.type, "Format of outputs named by the tool: wav (default), flac, aiff, au, raw");
    cmdDecode->add_option("--start", decode.start, "Start of the range to decode: seconds or mm:ss.sss");
    cmdDecode->add_option("--end", decode.end, "End of the range to decode: seconds or mm:ss.sss");
    cmdDecode->add_flag("-f,--force", decode.fForce, "Overwrite existing outputs");
    AddJobOptions(cmdDecode, decode.jobs);

    EncodeOptions encode;
    CLI::App *cmdEncode = app.add_subcommand("encode", "Encode audio files of any format libsndfile reads to WDF");
    cmdEncode->add_option("inputs", encode.inputs, "Audio files")->required();
    cmdEncode->add_option("-o,--output", encode.output, "Output WDF file, or folder");
    cmdEncode->add_option("--bits", encode.bits, "Sample width, 8 or 16 (default: 8 for 8-bit sources, else 16)");
    cmdEncode->add_flag("--mono", encode.fMono, "Mix all channels down to one");
    cmdEncode->add_option("--block-bytes", encode.blockBytes, "PCM bytes per block, a multiple of 16 (default 4096)");
    cmdEncode->add_option("--quality", encode.quality,
                          "Encoder search level 0 to " + std::to_string(WDF_ENCODER_MAX_LEVEL) +
                              " (0, the default, is the standard encoder; higher levels search for smaller errors)");
    cmdEncode->add_flag("-f,--force", encode.fForce, "Overwrite existing outputs");
    AddJobOptions(cmdEncode, encode.jobs);

    InfoVerifyOptions info;
    CLI::App *cmdInfo = app.add_subcommand("info", "Show format, duration, sizes, blocks and problems of WDF files");
    cmdInfo->add_option("files", info.files, "WDF files")->required();
    cmdInfo->add_flag("--json", info.fJson, "One JSON object per file, one per line");
    AddJobOptions(cmdInfo, info.jobs);

    InfoVerifyOptions verify;
    CLI::App *cmdVerify = app.add_subcommand("verify", "Decode every block of WDF files and report problems");
    cmdVerify->add_option("files", verify.files, "WDF files")->required();
    AddJobOptions(cmdVerify, verify.jobs);

    CompareOptions compare;
    CLI::App *cmdCompare = app.add_subcommand("compare", "SNR and peak error of a WDF file against its source");
    cmdCompare->add_option("original", compare.original, "The source audio (any format libsndfile reads)")->required();
    cmdCompare->add_option("wdf", compare.wdf, "The WDF file")->required();

    MountCommands mountCommands(app);

    // A first word that names no command would otherwise read as a missing one.
    const std::string first = argc > 1 ? argv[1] : "";
    if (!first.empty() && first[0] != '-' && first != "decode" && first != "encode" && first != "info" &&
        first != "verify" && first != "compare" && first != "mount" && first != "umount") {
        std::fprintf(stderr, "wdf: unknown command \"%s\" (commands: decode, encode, info, verify, compare, mount, umount; see wdf --help)\n",
                     argv[1]);
        return kExitError;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kExitOk : kExitError;
    }

    // The mount daemon ends on signals by unmounting, not by the cleanup below.
    if (mountCommands.chosen()) return mountCommands.Run();
    InstallSignalCleanup();
    InstallWdfIOProc();
    InstallWriteBehindStorage();
    try {
        if (*cmdDecode) return RunDecode(decode);
        if (*cmdEncode) return RunEncode(encode);
        if (*cmdInfo) return RunInfo(info);
        if (*cmdVerify) return RunVerify(verify);
        if (*cmdCompare) return RunCompare(compare);
    } catch (const ToolError &e) {
        std::fprintf(stderr, "wdf: %s\n", e.what());
        return e.status();
    }
    return kExitError;
}
