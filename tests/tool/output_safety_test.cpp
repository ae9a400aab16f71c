// What the tool refuses before it creates anything, what it writes when
// the output is a symbolic link, and failed writes of its reports.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

// Every line the tool wrote to standard error is its own.
void ExpectEveryLineIsTheTools(const std::string &err) {
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = err.find('\n', at);
        const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_EQ(line.rfind("wdf: ", 0), 0U) << "a line that is not the tool's: " << line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

// take.wav and song.wdf (and song2.wdf) in a fresh folder.
struct Sources {
    TempDir dir;
    Sources() {
        WriteWav(dir.file("take.wav"), 2, 22050, 16, MakePcm(16, 2, 4000 * 4, 1));
        WriteWav(dir.file("take2.wav"), 2, 22050, 16, MakePcm(16, 2, 3000 * 4, 2));
        EXPECT_EQ(RunTool({"encode", dir.file("take.wav"), "-o", dir.file("song.wdf")}).status, 0);
        EXPECT_EQ(RunTool({"encode", dir.file("take2.wav"), "-o", dir.file("song2.wdf")}).status, 0);
    }
};

TEST(Refusals, SlipsAreRefusedBeforeAnythingIsCreated) {
    struct Row {
        const char *name;
        std::vector<std::string> args;  // "@" stands for the folder
        std::vector<std::string> words;
        std::vector<std::string> absent;  // names in the folder that must not appear
    };
    const Row rows[] = {
        {"-q taken for --quality", {"encode", "-q", "3", "@/take.wav", "-o", "@/lq.wdf"},
         {"3: no such file", "--quality 3"}, {"lq.wdf"}},
        {"a file's name for two inputs", {"encode", "@/take.wav", "@/take2.wav", "-o", "@/both.wdf"},
         {"-o @/both.wdf names one file, but 2 inputs"}, {"both.wdf"}},
        {"a wav name for two decodes", {"decode", "@/song.wdf", "@/song2.wdf", "-o", "@/both.wav"},
         {"names one file"}, {"both.wav"}},
        {"a missing input before the folder", {"decode", "@/song.wdf", "@/gone.wdf", "-o", "@/out/"},
         {"@/gone.wdf: no such file"}, {"out", "song.wav"}},
        {"WDF data under a wav name", {"encode", "@/take.wav", "-o", "@/weird.wav"}, {"names a wav file", ".wdf"},
         {"weird.wav"}},
        {"WDF data under an mp3 name", {"encode", "@/take.wav", "-o", "@/weird.mp3"}, {"names a mp3 file"},
         {"weird.mp3"}},
        {"-t against the name", {"decode", "-t", "flac", "@/song.wdf", "-o", "@/x.wav"}, {"-t flac contradicts", "x.wav"},
         {"x.wav"}},
        {"-t against a wdf name", {"decode", "-t", "wav", "@/song.wdf", "-o", "@/x.wdf"}, {"-t wav contradicts"},
         {"x.wdf"}},
        {"-t against a format not written", {"decode", "-t", "flac", "@/song.wdf", "-o", "@/x.mp3"},
         {"-t flac contradicts"}, {"x.mp3"}},
        {"standard input without -o", {"encode", "-"}, {"name it with -o"}, {"stdin.wdf", "-.wdf"}},
        {"standard input twice", {"info", "-", "-"}, {"once"}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Sources s;
        const std::string at = s.dir.path().string();
        auto expand = [&](std::string text) {
            for (size_t p; (p = text.find('@')) != std::string::npos;) text.replace(p, 1, at);
            return text;
        };
        std::vector<std::string> args;
        for (const std::string &a : row.args) args.push_back(expand(a));
        ToolRun run = RunTool(args, at);
        EXPECT_EQ(run.status, 2) << run.err;
        for (const std::string &w : row.words) EXPECT_TRUE(Contains(run.err, expand(w))) << run.err;
        ExpectEveryLineIsTheTools(run.err);
        for (const std::string &name : row.absent) EXPECT_FALSE(fs::exists(s.dir.file(name))) << name;
        EXPECT_TRUE(TempLeftovers(at).empty());
    }
}

// The type of an output: its extension, else -t, else WAV; a -t that
// agrees with the extension, or names the type of a name without one.
TEST(Refusals, TypeFromTheNameOrDashT) {
    struct Row {
        std::vector<std::string> options;
        const char *output;
        const char *magic;  // the first bytes the output must have
    };
    const Row rows[] = {
        {{}, "a.flac", "fLaC"},
        {{"-t", "flac"}, "b.flac", "fLaC"},
        {{"-t", "aiff"}, "c.aif", "FORM"},
        {{"-t", "flac"}, "d.data", "fLaC"},
        {{"-t", "au"}, "e", ".snd"},
        {{"-t", "caf"}, "f.caf", "caff"},
    };
    Sources s;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.output);
        std::vector<std::string> args{"decode", s.dir.file("song.wdf"), "-o", s.dir.file(row.output)};
        args.insert(args.end(), row.options.begin(), row.options.end());
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes out = ReadHostFile(s.dir.file(row.output));
        ASSERT_GE(out.size(), 4U);
        EXPECT_EQ(std::string(out.begin(), out.begin() + 4), row.magic);
    }
    // A name without a known extension and no -t says which to give.
    ToolRun unknown = RunTool({"decode", s.dir.file("song.wdf"), "-o", s.dir.file("g.data")});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(Contains(unknown.err, "-t")) << unknown.err;
    EXPECT_FALSE(fs::exists(s.dir.file("g.data")));
}

// -f over a symbolic link writes the file it leads to, as sox and flac do,
// and keeps that file's mode; the link stays a link.
TEST(SymlinkOutputs, ForceWritesTheLinksTargetAndKeepsItsMode) {
    struct Row {
        const char *command;
        const char *ext;
        mode_t mode;
    };
    const Row rows[] = {{"decode", ".wav", 0640}, {"encode", ".wdf", 0600}, {"decode", ".flac", 0664}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.command) + row.ext);
        Sources s;
        fs::create_directory(s.dir.file("store"));
        const std::string real = s.dir.file(std::string("store/real") + row.ext);
        const std::string link = s.dir.file(std::string("link") + row.ext);
        WriteHostFile(real, FromHex("00010203"));
        ASSERT_EQ(chmod(real.c_str(), row.mode), 0);
        // A relative link, as ln -s makes them.
        fs::create_symlink(std::string("store/real") + row.ext, link);
        const std::string input = std::string(row.command) == "decode" ? s.dir.file("song.wdf") : s.dir.file("take.wav");
        ToolRun refused = RunTool({row.command, input, "-o", link});
        EXPECT_EQ(refused.status, 2) << "a link that exists needs -f";
        ToolRun run = RunTool({row.command, input, "-o", link, "-f"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
        EXPECT_EQ(fs::read_symlink(link).string(), std::string("store/real") + row.ext);
        struct stat st {};
        ASSERT_EQ(stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_GT(st.st_size, 4) << "the target was not written";
        if (std::string(row.command) == "decode" && std::string(row.ext) == ".wav") {
            EXPECT_TRUE(ReadWav(real).data == DecodeFileBlocks(ReadHostFile(s.dir.file("song.wdf")), 2, 16));
        }
        EXPECT_TRUE(TempLeftovers(s.dir.file("store")).empty());
        EXPECT_TRUE(TempLeftovers(s.dir.path().string()).empty());
    }
}

// The replaced file keeps its group, where this user may give it one.
TEST(SymlinkOutputs, ForceKeepsTheGroupOfTheReplacedFile) {
    Sources s;
    const std::string real = s.dir.file("real.wav");
    WriteHostFile(real, FromHex("00010203"));
    // A group other than the file's own that this user may give it.
    struct stat before {};
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    gid_t other = before.st_gid;
    std::vector<gid_t> candidates(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    if (!candidates.empty()) candidates.resize(static_cast<size_t>(getgroups(static_cast<int>(candidates.size()), candidates.data())));
    if (geteuid() == 0) candidates.push_back(before.st_gid == 1 ? 2 : 1);
    for (gid_t g : candidates) {
        if (g != before.st_gid && chown(real.c_str(), static_cast<uid_t>(-1), g) == 0) {
            other = g;
            break;
        }
    }
    if (other == before.st_gid) GTEST_SKIP() << "this user belongs to no second group to give the file";
    fs::create_symlink("real.wav", s.dir.file("link.wav"));
    ToolRun run = RunTool({"decode", s.dir.file("song.wdf"), "-o", s.dir.file("link.wav"), "-f"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat after {};
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_gid, other);
    EXPECT_EQ(after.st_uid, before.st_uid);
}

// A report that cannot be written (a full disk behind standard output)
// fails the command with status 2, whatever the command.
TEST(ReportWrites, AFailedWriteToStandardOutputIsStatusTwo) {
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
    Sources s;
    const std::vector<std::vector<std::string>> rows = {
        {"info", s.dir.file("song.wdf")},
        {"info", "--json", s.dir.file("song.wdf"), s.dir.file("song2.wdf")},
        {"verify", s.dir.file("song.wdf")},
        {"compare", s.dir.file("take.wav"), s.dir.file("song.wdf")},
        {"decode", s.dir.file("song.wdf"), "-o", "-"},
        {"decode", "-t", "flac", s.dir.file("song.wdf"), "-o", "-"},
        {"--help"},
        {"decode", "--help"},
        {"--version"},
    };
    for (const auto &args : rows) {
        std::string line;
        for (const std::string &a : args) line += a + " ";
        SCOPED_TRACE(line);
        const std::string err = s.dir.file("err");
        const int status = WaitTool(StartTool(args, "/dev/full", err));
        EXPECT_EQ(status, 2);
        const std::string text = ReadText(err);
        EXPECT_TRUE(Contains(text, "No space left on device")) << text;
        ExpectEveryLineIsTheTools(text);
    }
}

}  // namespace
}  // namespace wdftest
