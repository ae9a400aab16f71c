// "-" as an input: standard input, as a file redirected to it and as a
// pipe, for every command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

// The text with every occurrence of from replaced.
std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

enum class Feed { File, Pipe };

// Runs the tool with standard input holding bytes: a file redirected to
// it, or a FIFO fed by a thread.
ToolRun RunWithInput(const TempDir &dir, const std::vector<std::string> &args, const Bytes &bytes, Feed feed) {
    if (feed == Feed::File) {
        WriteHostFile(dir.file("stdin.bytes"), bytes);
        return RunToolWithInput(args, dir.file("stdin.bytes"));
    }
    const std::string fifo = dir.file("stdin.fifo");
    fs::remove(fifo);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoPeer feeder = FifoPeer::Feed(fifo, bytes);
    ToolRun run = RunToolWithInput(args, fifo);
    feeder.Finish();
    return run;
}

class FromStandardInput : public testing::TestWithParam<Feed> {};

// Every command that reads WDF files gives for "-" what it gives for the
// file by name (the name apart).
TEST_P(FromStandardInput, EveryCommandReadsAWdfFileAsItReadsOneByName) {
    TempDir dir;
    std::vector<Bytes> blocks;
    for (uint32_t i = 0; i < 4; ++i) blocks.push_back(EncodeBlock(MakePcm(16, 2, 4096, 20 + i), 2, 16));
    blocks[2] = MakeBlock({"XXXX", 0, 0, 1024, 256}, Bytes(1280));  // damage, so that reports have lines
    const Bytes file = MakeWdfFile(2, 22050, 16, blocks);
    const std::string named = dir.file("song.wdf");
    WriteHostFile(named, file);
    WriteWav(dir.file("orig.wav"), 2, 22050, 16, MakePcm(16, 2, 4 * 4096, 1));
    const std::vector<std::vector<std::string>> rows = {
        {"info", "@"},
        {"info", "--json", "@"},
        {"verify", "@"},
        {"compare", dir.file("orig.wav"), "@"},
        {"decode", "@", "-o", "-"},
        {"decode", "--fill-gaps", "-t", "aiff", "@", "-o", "-"},
    };
    for (const auto &row : rows) {
        std::string line;
        for (const std::string &a : row) line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> byName, byInput;
        for (const std::string &a : row) {
            byName.push_back(a == "@" ? named : a);
            byInput.push_back(a == "@" ? "-" : a);
        }
        const ToolRun expected = RunTool(byName);
        const ToolRun run = RunWithInput(dir, byInput, file, GetParam());
        EXPECT_EQ(run.status, expected.status) << run.err;
        EXPECT_EQ(run.status, 1) << "the damage is reported";
        EXPECT_TRUE(run.out == Replaced(expected.out, named, "-")) << run.out.substr(0, 400);
        EXPECT_EQ(run.err, Replaced(expected.err, named, "-"));
    }
    // A file of its own from standard input.
    ToolRun toFile = RunWithInput(dir, {"decode", "-", "-o", dir.file("from-stdin.wav")}, file, GetParam());
    EXPECT_EQ(toFile.status, 1) << toFile.err;
    EXPECT_TRUE(ReadWav(dir.file("from-stdin.wav")).data == DecodeFileBlocks(file, 2, 16));
    // Inside a folder its name is stdin.
    ToolRun toFolder = RunWithInput(dir, {"decode", "-", "-o", dir.file("out") + "/"}, file, GetParam());
    EXPECT_EQ(toFolder.status, 1) << toFolder.err;
    EXPECT_TRUE(fs::exists(dir.file("out/stdin.wav")));
}

// encode - takes every format libsndfile reads from a pipe, and FLAC and
// Ogg, which it reads only through a replay of their start: each gives the
// blocks that the same source gives by name.
TEST_P(FromStandardInput, EncodeTakesFlacOggAndWhatLibsndfileReadsFromAPipe) {
    TempDir dir;
    // 3 s of 16-bit stereo: more than the start that is kept for a look back.
    const std::string wdf = std::string(WDF_SOURCE_DIR) + "/samples/tones.wdf";
    for (const char *ext : {".wav", ".flac", ".aiff", ".au", ".ogg", ".w64"}) {
        SCOPED_TRACE(ext);
        const std::string source = dir.file(std::string("source") + ext);
        ASSERT_EQ(RunTool({"decode", wdf, "-o", source}).status, 0);
        const std::string byName = dir.file(std::string("by-name") + ext + ".wdf");
        ASSERT_EQ(RunTool({"encode", source, "-o", byName}).status, 0);
        const std::string piped = dir.file(std::string("piped") + ext + ".wdf");
        ToolRun run = RunWithInput(dir, {"encode", "-", "-o", piped}, ReadHostFile(source), GetParam());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(ReadHostFile(piped) == ReadHostFile(byName));
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, FromStandardInput, testing::Values(Feed::File, Feed::Pipe),
                         [](const testing::TestParamInfo<Feed> &row) { return row.param == Feed::File ? "file" : "pipe"; });

// What cannot come from standard input says so.
TEST(StandardInputLimits, WhatCannotBeReadFromStandardInputIsNamed) {
    TempDir dir;
    const std::string wav = std::string(WDF_SOURCE_DIR) + "/samples/tones.wav";
    ASSERT_EQ(RunTool({"encode", wav, "-o", dir.file("t.wdf")}).status, 0);
    ASSERT_EQ(RunTool({"decode", dir.file("t.wdf"), "-o", dir.file("t.caf")}).status, 0);
    // A CAF file through a pipe: libsndfile would read no audio of it.
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        FifoPeer feeder = FifoPeer::Feed(fifo, ReadHostFile(dir.file("t.caf")));
        ToolRun caf = RunToolWithInput({"encode", "-", "-o", dir.file("c.wdf")}, fifo);
        feeder.Finish();
        EXPECT_EQ(caf.status, 2);
        EXPECT_TRUE(Contains(caf.err, "CAF")) << caf.err;
        EXPECT_FALSE(fs::exists(dir.file("c.wdf")));
    }
    // The same CAF redirected from a file is a file.
    ToolRun cafFile = RunToolWithInput({"encode", "-", "-o", dir.file("c.wdf")}, dir.file("t.caf"));
    EXPECT_EQ(cafFile.status, 0) << cafFile.err;
    EXPECT_TRUE(ReadHostFile(dir.file("c.wdf")) == ReadHostFile(dir.file("t.wdf")));

    // More than a memory file holds: the limit is named.
    const std::string big = dir.file("big.bytes");
    {
        std::ofstream f(big, std::ios::binary);
        const Bytes head = ReadHostFile(dir.file("t.wdf"));
        f.write(reinterpret_cast<const char *>(head.data()), static_cast<std::streamsize>(head.size()));
    }
    fs::resize_file(big, (uint64_t{1} << 31));  // sparse: 2^31 bytes, one past the limit
    for (const char *command : {"info", "verify", "decode"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command, "-"};
        if (std::string(command) == "decode") args.insert(args.end(), {"-o", dir.file("big.wav")});
        ToolRun run = RunToolWithInput(args, big);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(Contains(run.err, "2147483647 bytes")) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("big.wav")));
    }
    // Empty standard input is no WDF file, and no audio.
    ToolRun empty = RunTool({"info", "-"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_TRUE(Contains(empty.err, "-: is empty")) << empty.err;
    ToolRun emptyEncode = RunTool({"encode", "-", "-o", dir.file("e.wdf")});
    EXPECT_EQ(emptyEncode.status, 2);
    EXPECT_FALSE(fs::exists(dir.file("e.wdf")));
}

}  // namespace
}  // namespace wdftest
