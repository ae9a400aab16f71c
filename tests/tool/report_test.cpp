// What info, verify, decode and encode report: block counts, summaries of
// notes, files without audio, headers without a rate, JSON lines, batch
// notes and warnings.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// Assembles small WDF files block by block, with chosen defects, runs the tool on them and checks
// its exit status, its text and its JSON lines. The helpers work on captured output as plain text:
// they search for words, count them, or pick out a number or the top-level keys, without a full
// JSON parser. Most tests walk a table of rows, and those that build a file per row give each row
// its own temporary directory. The expected statuses are 0 for a usable file, 1 for one with
// rejected blocks and 2 for an error or a failed write.
bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

// Matches do not overlap, as the search resumes behind each one. The words must not be empty, or
// the position would never advance.
size_t CountOf(const std::string &text, const std::string &words) {
    size_t n = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + words.size())) ++n;
    return n;
}

// The number after "key": in a JSON line (first occurrence).
long long JsonNumber(const std::string &line, const std::string &key) {
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}

// The keys of a JSON object's top level, in order (strings and nesting
// followed, nothing else checked).
std::vector<std::string> TopLevelKeys(const std::string &line) {
    std::vector<std::string> keys;
    int depth = 0;
    bool fKeyNext = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // Finds the closing quote. A backslash moves two characters on, so an escaped quote
            // does not end the string.
            size_t end = i + 1;
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            if (depth == 1 && fKeyNext) keys.push_back(line.substr(i + 1, end - i - 1));
            fKeyNext = false;
            // Jumps to the closing quote, so that braces and commas inside a string change neither
            // the depth nor the flag.
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            // A key can follow at once only if this bracket opened the outermost object; deeper
            // ones clear the flag.
            fKeyNext = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            fKeyNext = true;
        }
    }
    return keys;
}

// 4096 bytes of 16-bit stereo PCM make one full block of 1024 frames.
Bytes GoodBlock(uint32_t seed) { return EncodeBlock(MakePcm(16, 2, 4096, seed), 2, 16); }

// --- Every block counted once, under one heading. ---

TEST(BlockCounts, AddUpToTheTotalUnderOneHeadingEach) {
    struct Row {
        const char *name;
        std::vector<Bytes> blocks;
        size_t cutBytes;  // removed from the end of the file
        const char *line;  // the blocks line of info
        // Holds both the kinds of block and the reasons for rejection. A kind left out is expected
        // to be 0, while a reason left out is not checked.
        std::map<std::string, long long> counts;
    };
    const Bytes good = GoodBlock(1);
    const Row rows[] = {
        {"unknown marker", {good, good, MakeBlock({"XXXX", 0, 0, 1024, 256}, Bytes(1280)), good}, 0,
         "3 16-bit PACK, 1 rejected (unknown marker)", {{"total", 4}, {"pack16", 3}, {"rejected", 1}, {"marker", 1}}},
        {"truncated last block", {good, good, good, good, good}, 100, "4 16-bit PACK, 1 truncated",
         {{"total", 5}, {"pack16", 4}, {"truncated", 1}}},
        {"partial header at the end", {good, good, FromHex("5041434B0000")}, 0, "2 16-bit PACK, 1 truncated",
         {{"total", 3}, {"pack16", 2}, {"truncated", 1}}},
        {"two reasons", {good, MakeBlock({"XXXX", 0, 0, 8, 2}, Bytes(10)), MakeBlock({"PACK", 0, 0, 1024, 0}, Bytes(1024))},
         0, "1 16-bit PACK, 2 rejected (1 short payload, 1 unknown marker)",
         {{"total", 3}, {"pack16", 1}, {"rejected", 2}, {"marker", 1}, {"short_payload", 1}}},
        {"empty and PAC2", {good, MakeBlock({"PACK", 0, 0, 0, 0}, {}), MakeBlock({"PAC2", 0, 0, 16, 4}, Bytes(20))}, 0,
         "1 16-bit PACK, 1 16-bit PAC2, 1 empty", {{"total", 3}, {"pack16", 1}, {"pac2", 1}, {"empty", 1}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Bytes file = MakeWdfFile(2, 44100, 16, row.blocks);
        // The cut is made after the file has been put together, so it shortens the last block and
        // leaves the earlier ones whole.
        file.resize(file.size() - row.cutBytes);
        WriteHostFile(dir.file("f.wdf"), file);
        ToolRun text = RunTool({"info", dir.file("f.wdf")});
        // The newline is part of the match, so the line must end here and cannot carry a further
        // count.
        EXPECT_TRUE(Contains(text.out, "  blocks    " + std::string(row.line) + "\n")) << text.out;
        const std::string json = RunTool({"info", "--json", dir.file("f.wdf")}).out;
        // JsonNumber takes the first occurrence of a key, so the line is cut to begin at the
        // blocks object; a key of the same name further ahead cannot be picked up.
        const std::string blocks = json.substr(json.find("\"blocks\":"));
        long long sum = 0;
        // These kinds exclude each other, so their sum must be the total. The reasons divide up
        // the rejected blocks and stay out of the sum: the "two reasons" row gives 1 pack16 + 2
        // rejected = 3, with marker and short_payload making up the 2.
        for (const char *kind : {"pack8", "pack16", "pac2", "empty", "rejected", "truncated"}) {
            const long long n = JsonNumber(blocks, kind);
            sum += n;
            const auto expected = row.counts.find(kind);
            EXPECT_EQ(n, expected == row.counts.end() ? 0 : expected->second) << kind;
        }
        EXPECT_EQ(sum, JsonNumber(blocks, "total")) << "the kinds do not add up to the total";
        EXPECT_EQ(row.counts.at("total"), JsonNumber(blocks, "total"));
        for (const char *reason : {"marker", "short_payload"}) {
            const auto expected = row.counts.find(reason);
            if (expected != row.counts.end()) {
                EXPECT_EQ(JsonNumber(blocks, reason), expected->second) << reason;
            }
        }
    }
}

// --- verify sums its notes up as info does; -v lists every one. ---

TEST(NoteSummary, VerifyAndInfoShowTheSameSummaryAndVerboseEveryLine) {
    TempDir dir;
    std::vector<Bytes> blocks{GoodBlock(2)};
    // 150 empty blocks exceed both limits tested here: text shows 5 and sums up the other 145, and
    // JSON shows 100. The sound block in front keeps the file from being one without audio.
    for (int i = 0; i < 150; ++i) blocks.push_back(MakeBlock({"PACK", 0, 0, 0, 0}, {}));
    WriteHostFile(dir.file("e.wdf"), MakeWdfFile(2, 44100, 16, blocks));
    const std::string file = dir.file("e.wdf");

    ToolRun verify = RunTool({"verify", file});
    ToolRun info = RunTool({"info", file});
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(CountOf(verify.out, "is empty"), 5U) << verify.out;
    EXPECT_TRUE(Contains(verify.out, "  note: ... and 145 more empty blocks (-v lists them)")) << verify.out;
    EXPECT_EQ(CountOf(info.out, "is empty"), 5U) << info.out;
    EXPECT_TRUE(Contains(info.out, "    - ... and 145 more empty blocks (-v lists them)")) << info.out;
    // The same lines, each command with its own mark in front.
    std::string fromVerify = verify.out.substr(verify.out.find('\n') + 1), fromInfo = info.out.substr(info.out.find("    - "));
    // Each mark becomes a "|", which cannot form a new mark, so the loop ends once all are
    // replaced. The same holds for info's mark below.
    for (size_t p; (p = fromVerify.find("  note: ")) != std::string::npos;) fromVerify.replace(p, 8, "|");
    for (size_t p; (p = fromInfo.find("    - ")) != std::string::npos;) fromInfo.replace(p, 6, "|");
    EXPECT_EQ(fromVerify, fromInfo);

    ToolRun verbose = RunTool({"verify", "-v", file});
    EXPECT_EQ(CountOf(verbose.out, "is empty"), 150U);
    EXPECT_FALSE(Contains(verbose.out, "more empty blocks"));
    EXPECT_EQ(CountOf(RunTool({"info", "-v", file}).out, "is empty"), 150U);
    // JSON lists the first 100 notes, every one with -v; the count is whole.
    const std::string json = RunTool({"info", "--json", file}).out;
    EXPECT_EQ(CountOf(json, "\"kind\":\"empty-block\""), 100U);
    // The count comes from all notes found, not from the 100 listed, so a reader of the JSON can
    // tell that the list was shortened.
    EXPECT_EQ(JsonNumber(json, "note_count"), 150);
    EXPECT_EQ(CountOf(RunTool({"info", "--json", "-v", file}).out, "\"kind\":\"empty-block\""), 150U);
}

// --- A file without audio that decodes is never passed in silence. ---

TEST(NoAudio, IsANoteOfInfoAndVerifyAndAWarningOfDecode) {
    struct Row {
        const char *name;
        std::vector<Bytes> blocks;
        // Empty blocks are no damage and leave the status at 0; a rejected block makes it 1,
        // although in both cases no audio comes out.
        int status;  // of every command
        const char *note;
    };
    const Row rows[] = {
        {"no blocks", {}, 0, "the file holds no blocks"},
        {"empty blocks only", {MakeBlock({"PACK", 0, 0, 0, 0}, {}), MakeBlock({"PACK", 0, 0, 0, 4}, Bytes(4))}, 0,
         "no block of the file delivers audio"},
        {"a rejected block only", {MakeBlock({"XXXX", 0, 0, 8, 2}, Bytes(10))}, 1, "no block of the file delivers audio"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        WriteHostFile(dir.file("n.wdf"), MakeWdfFile(2, 44100, 16, row.blocks));
        ToolRun info = RunTool({"info", dir.file("n.wdf")});
        EXPECT_EQ(info.status, row.status);
        EXPECT_TRUE(Contains(info.out, row.note)) << info.out;
        ToolRun json = RunTool({"info", "--json", dir.file("n.wdf")});
        EXPECT_TRUE(Contains(json.out, "\"kind\":\"no-audio\"")) << json.out;
        ToolRun verify = RunTool({"verify", dir.file("n.wdf")});
        EXPECT_EQ(verify.status, row.status);
        EXPECT_TRUE(Contains(verify.out, "note: " + std::string(row.note))) << verify.out;
        for (bool quiet : {false, true}) {
            // The second round writes to the same n.wav as the first, so -f is needed to let it
            // overwrite.
            std::vector<std::string> args{"decode", dir.file("n.wdf"), "-o", dir.file("n.wav"), "-f"};
            if (quiet) args.push_back("-q");
            ToolRun dec = RunTool(args);
            EXPECT_EQ(dec.status, row.status);
            // A warning, which -q does not silence.
            EXPECT_EQ(CountOf(dec.err, "warning: no audio decodes"), 1U) << dec.err;
        }
    }
}

// --- A header without a rate or channel count. ---

TEST(HeaderStandIns, DecodeSaysSoInOneLineAndRateSetsTheOutputsRate) {
    struct Row {
        const char *name;
        uint16_t channels;
        uint32_t rate;
        std::vector<std::string> options;
        int status;
        // The rate the output's header must state: --rate if given, else the file's own, else
        // 11025 Hz.
        uint32_t outputRate;
        uint16_t outputChannels;
        const char *words;  // of the warning; "" for none
    };
    const Row rows[] = {
        {"rate 0", 2, 0, {}, 0, 11025, 2, "a sampling rate of 0; decoded as 11025 Hz (--rate sets the rate)"},
        {"channels 0", 0, 22050, {}, 0, 22050, 1, "0 channels; decoded as mono"},
        {"both", 0, 0, {}, 0, 11025, 1, "a sampling rate of 0 and 0 channels; decoded as 11025 Hz mono"},
        {"rate 0 with --rate", 2, 0, {"--rate", "8000"}, 0, 8000, 2, "decoded as 8000 Hz (--rate)"},
        {"a sound rate replaced", 2, 44100, {"--rate", "48000"}, 0, 48000, 2, ""},
        {"a rate no output holds, replaced", 2, 4294967295U, {"--rate", "44100"}, 0, 44100, 2, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Mono blocks for a header of 0 channels, which is read as mono.
        const uint16_t blockChannels = row.channels == 0 ? 1 : row.channels;
        const Bytes pcm = MakePcm(16, blockChannels, 4096, 3);
        // Only the channel count and the rate are set by the row; the other header fields keep the
        // defaults of FileHeaderFields.
        FileHeaderFields header;
        header.channels = row.channels;
        header.samplesPerSec = row.rate;
        WriteHostFile(dir.file("h.wdf"), MakeWdfFile(header, {EncodeBlock(pcm, blockChannels, 16)}));
        std::vector<std::string> args{"decode", dir.file("h.wdf"), "-o", dir.file("h.wav")};
        args.insert(args.end(), row.options.begin(), row.options.end());
        ToolRun dec = RunTool(args);
        EXPECT_EQ(dec.status, row.status) << dec.err;
        if (row.words[0] != '\0') {
            // One warning even where two fields are 0: the "both" row expects the rate and the
            // channels in a single sentence.
            EXPECT_EQ(CountOf(dec.err, "warning:"), 1U) << dec.err;
            EXPECT_TRUE(Contains(dec.err, row.words)) << dec.err;
        } else {
            EXPECT_FALSE(Contains(dec.err, "warning:")) << dec.err;
        }
        const WavData wav = ReadWav(dir.file("h.wav"));
        EXPECT_EQ(wav.rate, row.outputRate);
        EXPECT_EQ(wav.channels, row.outputChannels);
        // The expected samples do not depend on the row's rate. Setting --rate only changes the
        // rate stated in the output; the audio is not resampled.
        EXPECT_TRUE(wav.data == *DecodeBlock(EncodeBlock(pcm, blockChannels, 16), blockChannels, 16));
    }
    // --rate takes what an output holds.
    EXPECT_EQ(RunTool({"decode", "--rate", "0", "x.wdf"}).status, 2);
}

// --- JSON: every line alike, names escaped. ---

TEST(JsonLines, ErrorLinesCarryTheFieldsOfEveryOtherLine) {
    TempDir dir;
    WriteHostFile(dir.file("good.wdf"), MakeWdfFile(2, 44100, 16, {GoodBlock(4)}));
    WriteHostFile(dir.file("bad.wdf"), MakeWdfFile(2, 44100, 16, {GoodBlock(4), MakeBlock({"XXXX", 0, 0, 8, 2}, Bytes(10))}));
    WriteHostFile(dir.file("plain.wav"), MakeRandomBytes(100, 5));
    // A sound file, a missing one, a damaged one and one that is not WDF. An error with one input
    // must not stop the later ones, and the status of the whole run is that of the worst, 2.
    ToolRun run = RunTool({"info", "--json", dir.file("good.wdf"), dir.file("missing.wdf"), dir.file("bad.wdf"),
                           dir.file("plain.wav")});
    EXPECT_EQ(run.status, 2);
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line, so a last line without one would make the
    // count below fall short.
    for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(run.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 4U) << run.out;
    const std::vector<std::string> keys = TopLevelKeys(lines[0]);
    // Guards the comparison that follows: if no keys were found at all, the empty lists would
    // compare equal.
    EXPECT_GT(keys.size(), 15U);
    // The order of the keys is compared as well as their names, with the sound file's line as the
    // pattern.
    for (const std::string &line : lines) EXPECT_EQ(TopLevelKeys(line), keys) << line;
    EXPECT_TRUE(Contains(lines[0], "\"error\":null"));
    EXPECT_TRUE(Contains(lines[1], "\"status\":\"error\",\"error\":\"no such file\"")) << lines[1];
    // Fields that have no value for a missing file are still present, as an empty list or as null.
    EXPECT_TRUE(Contains(lines[1], "\"problems\":[]")) << lines[1];
    EXPECT_TRUE(Contains(lines[1], "\"frames\":null")) << lines[1];
    EXPECT_TRUE(Contains(lines[3], "not a WDF file")) << lines[3];
}

// Takes the length of each sequence from its lead byte, then checks that the sequence fits in the
// text and that the rest are continuation bytes. In E2 82 followed by a dot, E2 asks for three
// bytes and the dot, 2E, is no continuation byte, so the text is refused.
bool IsValidUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A length of 0 means a byte that cannot begin a sequence. C0 and C1 look like leads of
        // two bytes but could only encode ASCII in a longer form, which UTF-8 forbids.
        if (n == 0 || (n > 1 && c < 0xC2) || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

TEST(JsonLines, NamesThatAreNotUtf8AreEscapedWithTheirBytesBeside) {
    struct Row {
        const char *name;
        std::string file;
        // Whether the name is valid UTF-8, not whether it is plain: a quote and a tab need
        // escaping in JSON but no hex form.
        bool fValid;
    };
    const Row rows[] = {
        {"latin-1", std::string("caf\xE9.wdf"), false},
        {"cut sequence", std::string("a\xE2\x82.wdf"), false},
        {"utf-8", std::string("caf\xC3\xA9.wdf"), true},
        {"quote and control", std::string("q\"\t.wdf"), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.file(row.file);
        WriteHostFile(path, MakeWdfFile(2, 44100, 16, {GoodBlock(6)}));
        // A file that is there and one that is not: both lines escape the name.
        for (const std::string &p : {path, path + ".gone"}) {
            ToolRun run = RunTool({"info", "--json", p});
            EXPECT_TRUE(IsValidUtf8(run.out)) << run.out;
            std::string hex;
            // The hex form covers the whole path, directory and ending included. The loop variable
            // is unsigned so that a byte such as E9 prints as "e9" and is not widened to a
            // negative number first.
            for (unsigned char c : p) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", c);
                hex += two;
            }
            if (row.fValid) {
                EXPECT_TRUE(Contains(run.out, "\"file_hex\":null")) << run.out;
            } else {
                EXPECT_TRUE(Contains(run.out, "\"file_hex\":\"" + hex + "\"")) << run.out;
                // Bytes that are not UTF-8 show as the replacement character, which loses their
                // values; file_hex is what keeps the exact name.
                EXPECT_TRUE(Contains(run.out, "\\ufffd")) << run.out;
            }
        }
    }
}

// --- encode: one padding note for a batch, warnings for small blocks. ---

TEST(EncodeNotes, ABatchGetsOnePaddingLineAndVerboseOnePerFile) {
    TempDir dir;
    std::vector<std::string> inputs;
    // 16-bit stereo: 4 frames to a group, so 1, 2 or 3 frames of padding.
    for (int i = 0; i < 5; ++i) {
        const std::string name = dir.file("t" + std::to_string(i) + ".wav");
        // The inputs have 1001, 1002, 1003, 1001 and 1002 frames. Filling the last group of 4
        // takes 3, 2, 1, 3 and 2 frames, which gives the range of 1 to 3 in the summary.
        WriteWav(name, 2, 8000, 16, MakePcm(16, 2, (1001 + static_cast<size_t>(i % 3)) * 4, static_cast<uint32_t>(i)));
        inputs.push_back(name);
    }
    std::vector<std::string> batch{"encode", "-o", dir.file("out") + "/"};
    batch.insert(batch.end(), inputs.begin(), inputs.end());
    ToolRun run = RunTool(batch);
    ASSERT_EQ(run.status, 0) << run.err;
    // One newline in all of standard error: the summary replaces the notes of the single files and
    // nothing else is printed.
    EXPECT_EQ(CountOf(run.err, "\n"), 1U) << run.err;
    EXPECT_TRUE(Contains(run.err, "wdf: note: 5 of 5 files got 1 to 3 frame(s)")) << run.err;
    EXPECT_TRUE(Contains(run.err, "-v")) << run.err;

    // The outputs of the first run are still there, so this run needs -f.
    batch.push_back("-f");
    batch.push_back("-v");
    ToolRun verbose = RunTool(batch);
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(CountOf(verbose.err, "note: added"), 5U) << verbose.err;
    for (const std::string &input : inputs) EXPECT_TRUE(Contains(verbose.err, input)) << input;

    // Replaces -v, the last argument, and leaves -f in place for the third run over the same
    // outputs.
    batch.back() = "-q";
    EXPECT_TRUE(RunTool(batch).err.empty());
}

TEST(EncodeNotes, BlocksOfFewerThan256BytesAreWarnedOf) {
    TempDir dir;
    WriteWav(dir.file("a.wav"), 2, 8000, 16, MakePcm(16, 2, 4096, 7));
    struct Row {
        unsigned blockBytes;
        bool fWarned;
    };
    // 240 and 256 sit on either side of the limit: 256 itself is no longer warned of. Every run
    // has -q, so the warning must come through in spite of it.
    for (const Row row : {Row{16, true}, Row{64, true}, Row{240, true}, Row{256, false}, Row{4096, false}}) {
        SCOPED_TRACE(row.blockBytes);
        ToolRun run = RunTool({"encode", "--block-bytes", std::to_string(row.blockBytes), dir.file("a.wav"), "-o",
                               dir.file("a.wdf"), "-f", "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Contains(run.err, "warning: --block-bytes " + std::to_string(row.blockBytes)), row.fWarned) << run.err;
    }
    // 16 bytes of PCM make a block of 21 bytes: more than the PCM.
    EXPECT_TRUE(Contains(RunTool({"encode", "--block-bytes", "16", dir.file("a.wav"), "-o", dir.file("a.wdf"), "-f"}).err,
                         "131%"));
}

// A file system that stops taking bytes is named in the system's words,
// by encode as by decode.
TEST(EncodeNotes, AFullFileSystemIsNamedAsDecodeNamesIt) {
    TempDir dir;
    WriteWav(dir.file("long.wav"), 2, 44100, 16, MakePcm(16, 2, 400000 * 4, 8));
    WriteWav(dir.file("short.wav"), 2, 44100, 16, MakePcm(16, 2, 30000 * 4, 9));
    ASSERT_EQ(RunTool({"encode", dir.file("long.wav"), "-o", dir.file("long.wdf")}).status, 0);
    // Taken from the C library at run time, because the wording of the message differs between
    // systems.
    const std::string reason = std::strerror(EFBIG);
    const std::vector<std::vector<std::string>> rows = {
        {"encode", dir.file("long.wav"), "-o", dir.file("a.wdf")},   // refused while writing
        {"encode", dir.file("short.wav"), "-o", dir.file("b.wdf")},  // refused at close
        {"decode", dir.file("long.wdf"), "-o", dir.file("c.wav")},
        {"decode", dir.file("long.wdf"), "-o", dir.file("c.flac")},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[3]);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limit = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one again afterwards.
        limit.rlim_cur = 20000;
        // By default, a write beyond the limit kills the process with SIGXFSZ. When the signal is
        // ignored, the write fails with EFBIG instead and the tool can report it; an ignored
        // signal stays ignored in a program started from here.
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ToolRun run = RunTool(args);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        signal(SIGXFSZ, previous);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(Contains(run.err, "cannot write the output: " + reason)) << run.err;
        // The fourth argument is the output path in every row. What had been written before the
        // failure must be gone.
        EXPECT_FALSE(fs::exists(args[3]));
    }
}

}  // namespace
}  // namespace wdftest
