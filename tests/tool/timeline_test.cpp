// The file's time line: where a damaged block keeps its place (a gap, of
// what the bytes the file holds of it could decode to), what --fill-gaps
// writes there, what info says of it, and ranges against it.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

long long JsonNumber(const std::string &line, const std::string &key) {
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}

// A piece of a fixture: a block, and what it puts on the time line.
struct Piece {
    Bytes block;
    Bytes audio;        // what it decodes to, when it does
    size_t gapBytes;    // the silence it leaves when it is skipped
};

Piece Good(uint32_t seed, size_t pcmBytes = 4096) {
    const Bytes pcm = MakePcm(16, 2, pcmBytes, seed);
    const Bytes block = EncodeBlock(pcm, 2, 16);
    return {block, *DecodeBlock(block, 2, 16), 0};
}

struct TimelineCase {
    const char *name;
    std::vector<Piece> pieces;
    size_t cutBytes;  // removed from the end of the file
};

// 16-bit stereo; a frame is 4 bytes. The gap of a skipped block is its
// size by the header, at most what its payload bytes in the file could
// decode to (4 PCM bytes a code, 4 codes to every 5 bytes).
std::vector<TimelineCase> Cases() {
    return {
        {"rejected_marker", {Good(1), {MakeBlock({"XXXX", 0, 0, 1024, 256}, Bytes(1280)), {}, 4096}, Good(2)}, 0},
        {"short_payload", {Good(3), {MakeBlock({"PACK", 0, 0, 1024, 0}, Bytes(1024)), {}, 3276}, Good(4)}, 0},
        // A wrapped payload length: the header claims 16 GiB, 4 bytes hold 12.
        {"wrapped_header", {Good(5), {MakeBlock({"XXXX", 0, 0, 0xFFFFFF00U, 0x104}, Bytes(4)), {}, 12}, Good(6)}, 0},
        {"empty_block_leaves_none", {Good(7), {MakeBlock({"PACK", 0, 0, 0, 0}, {}), {}, 0}, Good(8)}, 0},
        // The last block cut 500 bytes short: 780 of its 1280 payload bytes remain.
        {"truncated_last", {Good(9), {EncodeBlock(MakePcm(16, 2, 4096, 10), 2, 16), {}, 2496}}, 500},
        {"two_gaps", {{MakeBlock({"ABCD", 0, 0, 16, 4}, Bytes(20)), {}, 64}, Good(11), {MakeBlock({"XXXX", 0, 0, 8, 2}, Bytes(10)), {}, 32}}, 0},
    };
}

class Timeline : public testing::TestWithParam<TimelineCase> {};

TEST_P(Timeline, FillGapsKeepsEveryBlockInItsPlaceAndInfoCountsTheGaps) {
    const TimelineCase &c = GetParam();
    TempDir dir;
    std::vector<Bytes> blocks;
    Bytes audio, timeline;
    size_t gaps = 0;
    for (const Piece &p : c.pieces) {
        blocks.push_back(p.block);
        audio.insert(audio.end(), p.audio.begin(), p.audio.end());
        timeline.insert(timeline.end(), p.audio.begin(), p.audio.end());
        timeline.insert(timeline.end(), p.gapBytes, 0);
        gaps += p.gapBytes;
    }
    Bytes file = MakeWdfFile(2, 8000, 16, blocks);
    file.resize(file.size() - c.cutBytes);
    WriteHostFile(dir.file("f.wdf"), file);
    const int status = gaps > 0 || c.cutBytes > 0 ? 1 : 0;

    // By default the audio, as the read path delivers it.
    ToolRun plain = RunTool({"decode", dir.file("f.wdf"), "-o", dir.file("plain.wav")});
    EXPECT_EQ(plain.status, status) << plain.err;
    EXPECT_TRUE(ReadWav(dir.file("plain.wav")).data == audio);
    if (gaps > 0) {
        EXPECT_TRUE(Contains(plain.err, std::to_string(gaps / 4) + " frames are missing (--fill-gaps")) << plain.err;
    }
    // With --fill-gaps, silence where blocks were skipped: the time line.
    ToolRun filled = RunTool({"decode", "--fill-gaps", dir.file("f.wdf"), "-o", dir.file("filled.wav")});
    EXPECT_EQ(filled.status, status) << filled.err;
    EXPECT_TRUE(ReadWav(dir.file("filled.wav")).data == timeline) << ReadWav(dir.file("filled.wav")).data.size()
                                                                   << " bytes, not " << timeline.size();
    // A stream announces the same length.
    ASSERT_EQ(WaitTool(StartTool({"decode", "--fill-gaps", dir.file("f.wdf"), "-o", "-"}, dir.file("s.wav"), "")), status);
    const Bytes stream = ReadHostFile(dir.file("s.wav"));
    EXPECT_EQ(GetLe32At(stream, 40), timeline.size());
    EXPECT_TRUE(ParseWav(stream).data == timeline);

    // info gives the time line beside the frames that decode.
    const std::string json = RunTool({"info", "--json", dir.file("f.wdf")}).out;
    EXPECT_EQ(JsonNumber(json, "frames"), static_cast<long long>(audio.size() / 4)) << json;
    EXPECT_EQ(JsonNumber(json, "timeline_frames"), static_cast<long long>(timeline.size() / 4)) << json;
    EXPECT_EQ(JsonNumber(json, "gap_bytes"), static_cast<long long>(gaps)) << json;
    const std::string text = RunTool({"info", dir.file("f.wdf")}).out;
    EXPECT_TRUE(Contains(text, "  timeline  ")) << text;
    EXPECT_TRUE(Contains(text, "(" + std::to_string(timeline.size() / 4) + " frames")) << text;
}

INSTANTIATE_TEST_SUITE_P(Damage, Timeline, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<TimelineCase> &row) { return row.param.name; });

// A 60-byte file whose block header claims gigabytes, cut off after it,
// leaves no gigabytes of silence.
TEST(TimelineBounds, AHeaderThatClaimsGigabytesInATinyFileLeavesATinyGap) {
    TempDir dir;
    Bytes file = MakeWdfFile(2, 44100, 16, {MakeBlockHeader({"PACK", 0, 0, 0xFFFFFFF0U, 0x3FFFFFFCU})});
    ASSERT_EQ(file.size(), 60U);
    WriteHostFile(dir.file("tiny.wdf"), file);
    ToolRun run = RunTool({"decode", "--fill-gaps", dir.file("tiny.wdf"), "-o", dir.file("tiny.wav")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_LT(fs::file_size(dir.file("tiny.wav")), 100U);
    EXPECT_EQ(JsonNumber(RunTool({"info", "--json", dir.file("tiny.wdf")}).out, "timeline_frames"), 0);
}

// --- Ranges on the time line. ---

struct Fixture {
    TempDir dir;
    Bytes full;  // 8000 frames of 16-bit mono at 8000 Hz: one second
    Fixture() {
        full = MakePcm(16, 1, 16000, 3);
        WriteWav(dir.file("in.wav"), 1, 8000, 16, full);
        EXPECT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
        full = DecodeFileBlocks(ReadHostFile(dir.file("x.wdf")), 1, 16);
    }
};

TEST(RangesOnTheTimeline, ARangeOutsideTheFileIsAUsageErrorAndOnePartlyOutsideIsCut) {
    struct Row {
        const char *name;
        std::vector<std::string> range;
        int status;
        const char *words;     // in standard error
        size_t startFrame;     // of the output, when written
    };
    const Row rows[] = {
        {"start past the end", {"--start", "2"}, 2, "--start 2 lies at or past the end of the file (0:01.000)", 0},
        {"start at the end", {"--start", "1"}, 2, "(0:01.000)", 0},
        {"start far past in h:mm:ss", {"--start", "1:00:00"}, 2, "--start 1:00:00 lies at or past the end", 0},
        {"end past the end", {"--start", "0.5", "--end", "3"}, 0, "note: --end 3 lies past the end of the file (0:01.000)", 4000},
        {"end at the end", {"--start", "0.25", "--end", "1"}, 0, "", 2000},
    };
    Fixture f;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"decode", f.dir.file("x.wdf"), "-o", f.dir.file("cut.wav")};
        args.insert(args.end(), row.range.begin(), row.range.end());
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, row.status) << run.err;
        if (row.words[0] != '\0') {
            EXPECT_TRUE(Contains(run.err, row.words)) << run.err;
        } else {
            EXPECT_TRUE(run.err.empty()) << run.err;
        }
        if (row.status != 0) {
            EXPECT_FALSE(fs::exists(f.dir.file("cut.wav")));
            continue;
        }
        EXPECT_TRUE(ReadWav(f.dir.file("cut.wav")).data == Bytes(f.full.begin() + static_cast<long>(2 * row.startFrame), f.full.end()));
        // -q silences the note; the cut stays.
        args.insert(args.end(), {"-q", "-f"});
        EXPECT_TRUE(RunTool(args).err.empty());
        fs::remove(f.dir.file("cut.wav"));
    }
}

// A range counts the time line, in which a skipped block keeps its place:
// the audio after it starts where the block's gap ends.
TEST(RangesOnTheTimeline, StartsBehindASkippedBlockCountItsGap) {
    TempDir dir;
    std::vector<Bytes> blocks;
    std::vector<Bytes> pcm;
    for (uint32_t i = 0; i < 4; ++i) {
        pcm.push_back(MakePcm(16, 1, 2000, 30 + i));  // 1000 frames each, at 1000 Hz: a second
        blocks.push_back(EncodeBlock(pcm.back(), 1, 16));
    }
    blocks[1] = MakeBlock({"XXXX", 0, 0, 500, 125}, Bytes(625));  // a gap of 2000 bytes, 1000 frames
    WriteHostFile(dir.file("g.wdf"), MakeWdfFile(1, 1000, 16, blocks));
    const Bytes third = *DecodeBlock(blocks[2], 1, 16);
    for (const char *start : {"2", "0:02.000"}) {
        SCOPED_TRACE(start);
        ToolRun run = RunTool({"decode", "--start", start, "--end", "3", dir.file("g.wdf"), "-o", dir.file("t.wav"), "-f"});
        ASSERT_EQ(run.status, 0) << run.err;  // the damage lies before the range
        EXPECT_TRUE(ReadWav(dir.file("t.wav")).data == third);
    }
    // A range over the gap has its silence with --fill-gaps.
    ToolRun over = RunTool({"decode", "--fill-gaps", "--start", "1.5", "--end", "2.5", dir.file("g.wdf"), "-o",
                            dir.file("o.wav")});
    EXPECT_EQ(over.status, 1) << over.err;
    Bytes expected(1000, 0);
    expected.insert(expected.end(), third.begin(), third.begin() + 1000);
    EXPECT_TRUE(ReadWav(dir.file("o.wav")).data == expected);
}

// The help and the errors of --start and --end name every form a time takes.
TEST(RangesOnTheTimeline, TheFormsOfATimeAreNamed) {
    const std::string help = RunTool({"decode", "--help"}).out;
    const size_t start = help.find("--start");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(Contains(help.substr(start, help.find('\n', start) - start), "h:mm:ss.sss")) << help;
    for (const char *option : {"--start", "--end"}) {
        ToolRun run = RunTool({"decode", option, "abc", "x.wdf"});
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(Contains(run.err, "mm:ss.sss or h:mm:ss.sss")) << run.err;
    }
}

}  // namespace
}  // namespace wdftest
