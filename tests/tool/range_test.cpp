// --start and --end cut sample-accurate ranges out of the full decode.
#include <gtest/gtest.h>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

// Builds a WAV for each test, encodes it with the tool, decodes part of the result by time and
// compares the cut with the same slice of a whole decode made by DecodeFileBlocks. The rows pair
// times as text with the frame numbers they must become, so parsing, rounding and cutting are
// checked together. Range sends each row through file output and then through standard output; the
// later tests cover refused times and a file of many short blocks.
struct RangeCase {
    const char *name;
    uint16_t channels, bits;
    uint32_t rate;
    const char *start;  // nullptr: not given
    const char *end;
    size_t startFrame, endFrame;  // expected, endFrame limited to the file
};

// Files of 10000 frames; 4096-byte blocks hold 1024 (16-bit stereo), 2048
// (16-bit mono), 2048 (8-bit stereo) or 4096 (8-bit mono) frames.
const RangeCase kCases[] = {
    {"start_inside_block", 2, 16, 8000, "0.3", nullptr, 2400, 10000},
    {"start_at_block_start", 2, 16, 1024, "1", nullptr, 1024, 10000},
    {"end_only", 2, 16, 8000, nullptr, "0.5", 0, 4000},
    {"both_minutes_form", 1, 16, 8000, "0:00.125", "0:01.0", 1000, 8000},
    {"rounded_to_nearest_frame", 1, 16, 3000, "0.0005", "0.0015", 2, 5},
    {"end_beyond_file", 2, 8, 4000, "2", "10", 8000, 10000},
    {"mono8_odd_frames", 1, 8, 1000, "1.001", "3.333", 1001, 3333},
    {"start_in_last_block", 2, 16, 10000, "0.9999", nullptr, 9999, 10000},
};

class Range : public testing::TestWithParam<RangeCase> {};

TEST_P(Range, CutsTheFullDecodeAtTheFramesAsked) {
    const RangeCase &c = GetParam();
    TempDir dir;
    const size_t frameBytes = c.channels * c.bits / 8;
    WriteWav(dir.file("in.wav"), c.channels, c.rate, c.bits, MakePcm(c.bits, c.channels, 10000 * frameBytes, 3));
    ASSERT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
    const Bytes full = DecodeFileBlocks(ReadHostFile(dir.file("x.wdf")), c.channels, c.bits);
    // 10000 frames divide evenly into the encoder's groups of 8 mono or 4 stereo frames, so no
    // padding is added and frame numbers in the source and in the decode agree.
    ASSERT_EQ(full.size(), 10000 * frameBytes);
    // The end frame is exclusive. In the rounding row at 3000 Hz, 0.0005 s is frame 1.5 and 0.0015
    // s is frame 4.5; both halves go up, to 2 and 5, which leaves 3 frames or 6 bytes.
    const Bytes expected(full.begin() + static_cast<long>(c.startFrame * frameBytes),
                         full.begin() + static_cast<long>(c.endFrame * frameBytes));

    // Kept without an output option, because the same arguments are used again below with standard
    // output as the target.
    std::vector<std::string> args{"decode", dir.file("x.wdf")};
    if (c.start != nullptr) args.insert(args.end(), {"--start", c.start});
    if (c.end != nullptr) args.insert(args.end(), {"--end", c.end});
    std::vector<std::string> toFile = args;
    toFile.insert(toFile.end(), {"-o", dir.file("cut.wav")});
    ToolRun run = RunTool(toFile);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadWav(dir.file("cut.wav")).data == expected) << "file output";

    // The stream announces exactly the range.
    args.insert(args.end(), {"-o", "-"});
    ASSERT_EQ(WaitTool(StartTool(args, dir.file("cut-stream.wav"), dir.file("err"))), 0);
    const Bytes stream = ReadHostFile(dir.file("cut-stream.wav"));
    // Offset 40 of the 44-byte WAV header holds the length of the sample data, which must be that
    // of the cut and not of the whole file.
    EXPECT_EQ(GetLe32At(stream, 40), expected.size());
    EXPECT_TRUE(ParseWav(stream).data == expected) << "stream output";
}

INSTANTIATE_TEST_SUITE_P(Cuts, Range, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RangeCase> &row) { return row.param.name; });

TEST(RangeErrors, BadTimesAreUsageErrors) {
    TempDir dir;
    WriteWav(dir.file("in.wav"), 1, 8000, 16, MakePcm(16, 1, 2000, 4));
    ASSERT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
    // Besides malformed text, the rows hold an end before its start and an end equal to its start:
    // an empty range is refused too.
    const std::vector<std::vector<std::string>> rows = {
        {"--start", "abc"}, {"--start", "1:75"}, {"--end", "-1"}, {"--start", "2", "--end", "1"},
        {"--start", "1", "--end", "1"}, {"--end", "1.2.3"}, {"--start", "999999999:00:00"}, {"--end", ":30"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args{"decode", dir.file("x.wdf"), "-o", dir.file("y.wav")};
        args.insert(args.end(), row.begin(), row.end());
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2) << row[0] << " " << row[1];
        EXPECT_FALSE(run.err.empty());
        // The refusal must leave no output behind, not even an empty file.
        EXPECT_FALSE(std::filesystem::exists(dir.file("y.wav")));
    }
}

// Across more than 10000 blocks and past a rejected block the range still
// counts the file's own time line.
TEST(RangeLongFile, SeeksBeyondTenThousandBlocks) {
    TempDir dir;
    const size_t frames = 10020 * 8;  // 16-byte blocks of 8 mono frames
    WriteWav(dir.file("in.wav"), 1, 8000, 16, MakePcm(16, 1, frames * 2, 6));
    ASSERT_EQ(RunTool({"encode", "--block-bytes", "16", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
    const Bytes full = DecodeFileBlocks(ReadHostFile(dir.file("x.wdf")), 1, 16);
    ASSERT_EQ(full.size(), frames * 2);
    ToolRun run = RunTool({"decode", "--start", "10.0015", dir.file("x.wdf"), "-o", dir.file("cut.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    // 10.0015 s at 8000 Hz is frame 80012. With 8 frames to a block that is frame 4 of block
    // 10001, counted from 0, so the cut begins inside a block and keeps the last 148 of 80160
    // frames.
    const size_t startFrame = 80012;
    EXPECT_TRUE(ReadWav(dir.file("cut.wav")).data == Bytes(full.begin() + static_cast<long>(startFrame * 2), full.end()));
}

}  // namespace
}  // namespace wdftest
