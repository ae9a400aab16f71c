// Damaged files and files that are not WDF files: what the tool decodes,
// what it reports and the exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

// Builds WDF files in memory, damages them in a known way and checks what decode, info and verify
// make of them. The expected audio is never typed in: the helper decoder runs over the same
// blocks, and the tool's output must equal its result. Three outcomes are kept apart throughout:
// status 0 for files that are whole, even with notes, 1 for damage around which audio is still
// recovered, and 2 for input that can't be used at all. GoodBlocks supplies the blocks for most
// tests, while the later ones build blocks and headers with unusual sizes.
constexpr uint16_t kChannels = 2;
constexpr uint16_t kBits = 16;

// Five good 16-bit stereo blocks of 4096 bytes of PCM each.
struct GoodBlocks {
    std::vector<Bytes> pcm, blocks;
    GoodBlocks() {
        // The seed changes with the block, so a block that is dropped, repeated or out of order
        // shows in the decoded PCM.
        for (uint32_t i = 0; i < 5; ++i) {
            pcm.push_back(MakePcm(kBits, kChannels, 4096, 100 + i));
            blocks.push_back(EncodeBlock(pcm.back(), kChannels, kBits));
        }
    }
};

// Adds the sizes of the blocks before index to the 44 bytes of the file header, so block 0 lies at
// 44, as the row rejected_first_block expects. The index must not go past the end of the list.
size_t OffsetOfBlock(const std::vector<Bytes> &blocks, size_t index) {
    size_t offset = 44;
    for (size_t i = 0; i < index; ++i) offset += blocks[i].size();
    return offset;
}

// Blocks that the helper decoder refuses add nothing, not even silence. For a list with one
// damaged block the result is therefore the audio of the others joined without a gap, which is
// what decode writes without --fill-gaps.
Bytes DecodedOf(const std::vector<Bytes> &blocks) {
    Bytes pcm;
    for (const Bytes &b : blocks) {
        if (auto d = DecodeBlock(b, kChannels, kBits)) pcm.insert(pcm.end(), d->begin(), d->end());
    }
    return pcm;
}

struct DamageCase {
    const char *name;
    size_t damagedIndex;  // block replaced by the damaged one
    BlockFields fields;
    // Equals the sum of the last two numbers in fields, for instance 1024 + 256 = 1280, so the
    // following block is found where it is expected. Another value would break the chain and test
    // a different kind of damage.
    size_t payloadBytes;
    const char *kind;     // JSON kind expected
    const char *words;    // in the message
};

// Blocks that the decoder rejects while the chain of blocks holds.
const DamageCase kRejected[] = {
    {"unknown_marker", 2, {"XXXX", 0, 0, 1024, 256}, 1280, "rejected-block", "marker \"XXXX\""},
    {"marker_pacx", 1, {"PACX", 0, 0, 1024, 256}, 1280, "rejected-block", "rejected"},
    {"payload_too_short", 3, {"PACK", 0, 0, 1024, 0}, 1024, "rejected-block", "does not hold"},
    {"rejected_first_block", 0, {"ABCD", 0, 0, 16, 4}, 20, "rejected-block", "offset 44"},
};

// Holds no state. Its parameter tests run under the name Blocks/Rejected, apart from the plain
// Rejected test further down.
class Rejected : public testing::TestWithParam<DamageCase> {};

TEST_P(Rejected, DecodeSkipsTheBlockAndExitsOne) {
    const DamageCase &c = GetParam();
    TempDir dir;
    GoodBlocks good;
    std::vector<Bytes> blocks = good.blocks;
    // The replacement may differ in size from the block it displaces, so everything after it can
    // move. The offset below is therefore taken from the changed list.
    blocks[c.damagedIndex] = MakeBlock(c.fields, MakeRandomBytes(c.payloadBytes, 7));
    WriteHostFile(dir.file("bad.wdf"), MakeWdfFile(kChannels, 44100, kBits, blocks));
    const std::string offset = std::to_string(OffsetOfBlock(blocks, c.damagedIndex));

    ToolRun dec = RunTool({"decode", dir.file("bad.wdf"), "-o", dir.file("out.wav")});
    // Status 1 comes with a finished output file. The message has to name the file, the offset and
    // the reason, so that the place can be found in a run over many files.
    EXPECT_EQ(dec.status, 1) << dec.err;
    EXPECT_NE(dec.err.find("offset " + offset), std::string::npos) << dec.err;
    EXPECT_NE(dec.err.find(c.words), std::string::npos) << dec.err;
    EXPECT_NE(dec.err.find("bad.wdf"), std::string::npos) << dec.err;
    // Everything else is there, in order.
    EXPECT_TRUE(ReadWav(dir.file("out.wav")).data == DecodedOf(blocks));

    // A stream's header holds the length actually streamed.
    ASSERT_EQ(WaitTool(StartTool({"decode", dir.file("bad.wdf"), "-o", "-"}, dir.file("s.wav"), dir.file("e"))), 1);
    // The size field at offset 40 counts the bytes after the 44-byte header. It has to leave out
    // the rejected block, whose audio was never sent.
    const Bytes stream = ReadHostFile(dir.file("s.wav"));
    EXPECT_EQ(GetLe32At(stream, 40), stream.size() - 44);
    EXPECT_TRUE(ParseWav(stream).data == DecodedOf(blocks));

    // info and verify report damage on standard output, as it is the result they were asked for;
    // decode above reports it on standard error.
    ToolRun info = RunTool({"info", dir.file("bad.wdf")});
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.out.find("offset " + offset), std::string::npos) << info.out;
    ToolRun json = RunTool({"info", "--json", dir.file("bad.wdf")});
    EXPECT_EQ(json.status, 1);
    // The search text spans two neighbouring keys, so it ties the kind to this very offset. It
    // also fixes their order and the absence of spaces in the JSON.
    EXPECT_NE(json.out.find("\"kind\":\"" + std::string(c.kind) + "\",\"offset\":" + offset), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"status\":\"damaged\""), std::string::npos);
    ToolRun verify = RunTool({"verify", dir.file("bad.wdf")});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.out.find("damaged"), std::string::npos) << verify.out;
}

// The row names become the last part of the test names, so they must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Blocks, Rejected, testing::ValuesIn(kRejected),
                         [](const testing::TestParamInfo<DamageCase> &row) { return row.param.name; });

TEST(Truncated, TailInsideAPayloadOrAHeader) {
    GoodBlocks good;
    const Bytes whole = MakeWdfFile(kChannels, 44100, kBits, good.blocks);
    struct Row {
        const char *name;
        size_t cut;  // bytes removed from the end
        size_t completeBlocks;
        const char *words;
    };
    // Blocks count from 0, so block 4 is the last of five. The second cut leaves 9 bytes of it,
    // the third leaves the file header, block 0 and 10 bytes of block 1; both remainders are
    // shorter than a block header.
    const Row rows[] = {
        {"inside_last_payload", 100, 4, "ends inside block 4"},
        {"inside_a_header", good.blocks[4].size() - 9, 4, "ends inside a block header"},
        {"all_but_the_header_of_block_1", whole.size() - 44 - good.blocks[0].size() - 10, 1, "inside a block header"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, because decode would refuse to replace the out.wav of the row
        // before.
        TempDir dir;
        WriteHostFile(dir.file("t.wdf"), Bytes(whole.begin(), whole.end() - static_cast<long>(row.cut)));
        ToolRun dec = RunTool({"decode", dir.file("t.wdf"), "-o", dir.file("out.wav")});
        EXPECT_EQ(dec.status, 1) << dec.err;
        EXPECT_NE(dec.err.find(row.words), std::string::npos) << dec.err;
        // The block that was cut gives no audio, not even from the part still there: with 100
        // bytes missing at the end, only blocks 0 to 3 are expected.
        const std::vector<Bytes> complete(good.blocks.begin(), good.blocks.begin() + static_cast<long>(row.completeBlocks));
        EXPECT_TRUE(ReadWav(dir.file("out.wav")).data == DecodedOf(complete));
        ToolRun info = RunTool({"info", dir.file("t.wdf")});
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.out.find(row.words), std::string::npos) << info.out;
        // The header's sizes no longer fit: a note, besides the damage.
        EXPECT_NE(info.out.find("data size"), std::string::npos) << info.out;
        EXPECT_EQ(RunTool({"verify", dir.file("t.wdf")}).status, 1);
    }
}

TEST(Notes, EmptyBlocksAndHeaderSizesAreNotDamage) {
    TempDir dir;
    GoodBlocks good;
    std::vector<Bytes> blocks = good.blocks;
    blocks.insert(blocks.begin() + 2, MakeBlock({"PACK", 0, 0, 0, 0}, {}));      // a write too short to code
    // Position 4 already counts the block inserted above. The list becomes good 0, good 1, empty,
    // good 2, this one, good 3, good 4, which is why the note below speaks of block 2.
    blocks.insert(blocks.begin() + 4, MakeBlock({"PACK", 0, 0, 0, 4}, Bytes(4))); // decodes to nothing
    FileHeaderFields header;
    header.channels = kChannels;
    header.dataSize = 12345;  // disagrees with the file
    WriteHostFile(dir.file("n.wdf"), MakeWdfFile(header, blocks));

    ToolRun verify = RunTool({"verify", dir.file("n.wdf")});
    // Notes must not raise the status, or every file with a short write or a stale header would
    // count as damaged.
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("ok"), std::string::npos);
    EXPECT_NE(verify.out.find("note: block 2 at offset"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("data size is 12345"), std::string::npos) << verify.out;
    ToolRun info = RunTool({"info", "--json", dir.file("n.wdf")});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\"problems\":[]"), std::string::npos) << info.out;
    // Two blocks give no audio, yet only one counts as empty.
    EXPECT_NE(info.out.find("\"empty\":1"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("decodes to no audio"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"sizes_agree\":false"), std::string::npos) << info.out;
    ToolRun dec = RunTool({"decode", dir.file("n.wdf"), "-o", dir.file("out.wav")});
    EXPECT_EQ(dec.status, 0) << dec.err;
    // Compared with the good blocks alone, which shows that the two inserted ones add neither
    // samples nor silence.
    EXPECT_TRUE(ReadWav(dir.file("out.wav")).data == DecodedOf(good.blocks));
}

TEST(Rejected, ABlockThatDecodesToNothingAtTheEndIsStillDamage) {
    TempDir dir;
    GoodBlocks good;
    std::vector<Bytes> blocks = good.blocks;
    // Has the same sizes as the second block inserted in the test above, which earned only a note.
    // The marker alone turns it into damage, although no audio is lost.
    blocks.push_back(MakeBlock({"JUNK", 0, 0, 0, 4}, Bytes(4, 0x55)));
    WriteHostFile(dir.file("b.wdf"), MakeWdfFile(kChannels, 44100, kBits, blocks));
    ToolRun dec = RunTool({"decode", dir.file("b.wdf"), "-o", dir.file("out.wav")});
    EXPECT_EQ(dec.status, 1) << dec.err;
    EXPECT_NE(dec.err.find("JUNK"), std::string::npos) << dec.err;
    EXPECT_TRUE(ReadWav(dir.file("out.wav")).data == DecodedOf(good.blocks));
}

struct NotWdfCase {
    const char *name;
    Bytes bytes;
    const char *words;
};

TEST(NotWdf, ClearCauseAndExitTwo) {
    // Changes the form type at offset 8 as well as the format tag, whereas tag1 below keeps the
    // form type of a WDF file. The two must get different messages.
    Bytes wave = MakeFileHeader(2, 44100, 16, 0);
    std::copy_n("WAVE", 4, wave.begin() + 8);
    PutLe32At(wave, 20, 1);
    Bytes tag1 = MakeFileHeader(2, 44100, 16, 0);
    // The tag is stored low byte first. A WDF file has 761 there, 0x02F9, so both bytes need
    // setting: with the low one alone it would read 0x0201.
    tag1[20] = 1;
    tag1[21] = 0;
    const Bytes header = MakeFileHeader(2, 44100, 16, 0);
    const NotWdfCase rows[] = {
        {"random_bytes", MakeRandomBytes(500, 3), "not a WDF file"},
        {"plain_riff_wave", wave, "plain RIFF WAVE"},
        {"format_tag_1", tag1, "format tag 1"},
        {"empty_file", {}, "is empty"},
        {"header_cut", Bytes(header.begin(), header.begin() + 30), "ends inside its WDF header"},
        {"flac_magic", FromHex("664C6143 00000022"), "FLAC"},
    };
    for (const NotWdfCase &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        WriteHostFile(dir.file("x.wdf"), row.bytes);
        // All three commands must refuse the file in the same way. The cause goes to standard
        // error for info and verify too, unlike the damage they report on standard output.
        for (const char *command : {"info", "verify", "decode"}) {
            ToolRun run = RunTool({command, dir.file("x.wdf")});
            EXPECT_EQ(run.status, 2) << command;
            EXPECT_NE(run.err.find(row.words), std::string::npos) << command << ": " << run.err;
            EXPECT_NE(run.err.find("x.wdf"), std::string::npos) << run.err;
        }
        // The decode above had no -o, so its output would have been named after the input and
        // placed beside it.
        EXPECT_FALSE(std::filesystem::exists(dir.file("x.wav")));
    }
    TempDir dir;
    ToolRun missing = RunTool({"info", dir.file("nothing.wdf")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
    // A folder exists and so passes a mere test for existence; it needs a message of its own.
    ToolRun folder = RunTool({"verify", dir.path().string()});
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.err.find("directory"), std::string::npos) << folder.err;
}

TEST(ExitStatus, TheHighestOfSeveralFilesWins) {
    TempDir dir;
    GoodBlocks good;
    WriteHostFile(dir.file("good.wdf"), MakeWdfFile(kChannels, 44100, kBits, good.blocks));
    std::vector<Bytes> blocks = good.blocks;
    blocks[1] = MakeBlock({"XXXX", 0, 0, 8, 2}, Bytes(10));
    WriteHostFile(dir.file("bad.wdf"), MakeWdfFile(kChannels, 44100, kBits, blocks));
    // Run with one job and with three, since neither the status nor the order of the output may
    // depend on which file is finished first.
    for (unsigned jobs : {1U, 3U}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        const std::string j = std::to_string(jobs);
        EXPECT_EQ(RunTool({"verify", "-j", j, dir.file("good.wdf")}).status, 0);
        EXPECT_EQ(RunTool({"verify", "-j", j, dir.file("good.wdf"), dir.file("bad.wdf")}).status, 1);
        // The statuses are 1, 2 and 0 in this order, so taking the first or the last one would
        // give a wrong result; only the highest is 2.
        EXPECT_EQ(RunTool({"verify", "-j", j, dir.file("bad.wdf"), dir.file("missing.wdf"), dir.file("good.wdf")}).status, 2);
        ToolRun info = RunTool({"info", "-j", j, "--json", dir.file("good.wdf"), dir.file("missing.wdf"), dir.file("bad.wdf")});
        EXPECT_EQ(info.status, 2);
        // One object per file, in the order given.
        const size_t a = info.out.find("good.wdf"), b = info.out.find("missing.wdf"), c = info.out.find("bad.wdf");
        EXPECT_TRUE(a < b && b < c) << info.out;
        // One line for each object, the missing file included, so a reader can match lines to
        // arguments.
        EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 3) << info.out;
    }
    const std::string out = dir.file("out") + "/";
    ToolRun dec = RunTool({"decode", dir.file("good.wdf"), dir.file("bad.wdf"), "-o", out});
    EXPECT_EQ(dec.status, 1) << dec.err;
    EXPECT_TRUE(std::filesystem::exists(out + "good.wav"));
    // The damaged file still gets its output, with the audio of the blocks that decode.
    EXPECT_TRUE(std::filesystem::exists(out + "bad.wav"));
}

}  // namespace
}  // namespace wdftest

namespace wdftest {
namespace {

// Blocks of other writers: 8-bit blocks of odd code counts (whose PCM is
// not a multiple of 4 bytes) and 16-bit "PAC2" blocks, whole and in ranges.
TEST(ForeignBlocks, OddSizesAndPac2DecodeWholeAndInRanges) {
    struct Row {
        const char *name;
        uint16_t channels, bits;
        const char *marker;
        std::vector<uint32_t> codeCounts;
    };
    const Row rows[] = {
        {"mono8_odd_counts", 1, 8, "PACK", {5, 7, 3, 1, 9}},
        {"stereo8_odd_counts", 2, 8, "PACK", {3, 5, 1}},
        {"mono16_pac2", 1, 16, "PAC2", {8, 4, 12}},
        {"stereo16_pac2", 2, 16, "PAC2", {16, 8}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::vector<Bytes> blocks;
        uint32_t seed = 1;
        for (uint32_t n : row.codeCounts) {
            // A 16-bit block carries one extra byte for every four codes: 8 codes give 2, a
            // payload of 10 bytes. The 16-bit counts in the rows are multiples of 4, so the
            // division leaves no remainder; 8-bit blocks have no extra bytes.
            const uint32_t extra = row.bits == 16 ? n / 4 : 0;
            blocks.push_back(MakeBlock({row.marker, 0x1234, 0x8765, n, extra}, MakeRandomBytes(n + extra, seed++)));
        }
        const Bytes file = MakeWdfFile(row.channels, 8000, row.bits, blocks);
        WriteHostFile(dir.file("f.wdf"), file);
        const Bytes full = DecodeFileBlocks(file, row.channels, row.bits);
        // An empty reference would equal an empty output and let the comparisons below pass
        // without proving anything.
        ASSERT_FALSE(full.empty());
        ToolRun dec = RunTool({"decode", dir.file("f.wdf"), "-o", dir.file("f.raw")});
        ASSERT_EQ(dec.status, 0) << dec.err;
        // Raw output has no header, so the whole file is compared and a padding byte after an
        // odd-sized block would show.
        EXPECT_TRUE(ReadHostFile(dir.file("f.raw")) == full);
        EXPECT_EQ(RunTool({"verify", dir.file("f.wdf")}).status, 0);
        // A range that starts and ends inside blocks: frame 3 to frame 11.
        const size_t frameBytes = row.channels * row.bits / 8;
        // At 8000 frames a second, 0.000375 s is frame 3 and 0.001375 s is frame 11. The end is
        // exclusive, so up to 8 frames are written.
        ToolRun cut = RunTool({"decode", "--start", "0.000375", "--end", "0.001375", dir.file("f.wdf"), "-o",
                               dir.file("cut.raw")});
        ASSERT_EQ(cut.status, 0) << cut.err;
        // A file with fewer than 11 frames is expected to end where its audio ends, not to fail or
        // to be padded.
        const size_t endFrame = std::min<size_t>(11, full.size() / frameBytes);
        EXPECT_TRUE(ReadHostFile(dir.file("cut.raw")) ==
                    Bytes(full.begin() + static_cast<long>(3 * frameBytes), full.begin() + static_cast<long>(endFrame * frameBytes)));
    }
}

}  // namespace
}  // namespace wdftest

namespace wdftest {
namespace {

// A header that announces more than 4 GiB, over a few blocks: the decoded
// WAV's header is sized from the blocks (what is written), so it is the
// plain 44-byte one, not RF64's; also with a rejected block that announces
// gigabytes and leaves a gap of what its payload could decode to.
TEST(HeaderSizes, AHeaderThatAnnouncesGigabytesGivesAPlainWavHeader) {
    const GoodBlocks good;
    FileHeaderFields header;
    header.dataSize = 0xFFFFFFF0U;
    header.riffSize = 0xFFFFFFF8U;
    // The two sizes add up to 0x100000004, whose low 32 bits are 4, exactly the payload present.
    // In 32-bit arithmetic the chain of blocks therefore holds, while the first number alone
    // announces almost 4 GiB.
    const Bytes huge = MakeBlock({"XXXX", 0, 0, 0xFFFFFF00U, 0x104}, Bytes(4));
    struct Row {
        const char *name;
        std::vector<Bytes> blocks;
        std::vector<std::string> options;
    };
    const Row rows[] = {
        {"good blocks", {good.blocks[0], good.blocks[1], good.blocks[2]}, {}},
        {"a rejected block, gaps filled", {good.blocks[0], huge, good.blocks[1]}, {"--fill-gaps"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        WriteHostFile(dir.file("big.wdf"), MakeWdfFile(header, row.blocks));
        std::vector<std::string> args{"decode", "-q", dir.file("big.wdf"), "-o", dir.file("out.wav")};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const ToolRun run = RunTool(args);
        const std::string wav = ReadText(dir.file("out.wav"));
        // Guards the fixed offsets read below; substr would throw on a file shorter than that.
        ASSERT_GE(wav.size(), 44u) << run.err;
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        // In a plain header the data chunk starts at 12 + 8 + 16 = 36: the RIFF header, the head
        // of the fmt chunk and its 16 bytes. Any extra chunk or a longer fmt would move it.
        EXPECT_EQ(wav.substr(36, 4), "data") << "a JUNK chunk or an extensible fmt stands before the data";
        // Each byte passes through uint8_t first, because char may be signed and a byte from 0x80
        // up would spread its sign over the higher bits.
        const auto le32 = [&](size_t at) {
            return static_cast<uint32_t>(static_cast<uint8_t>(wav[at])) | static_cast<uint32_t>(static_cast<uint8_t>(wav[at + 1])) << 8 |
                   static_cast<uint32_t>(static_cast<uint8_t>(wav[at + 2])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(wav[at + 3])) << 24;
        };
        // Both sizes must follow from the file as written: the data size leaves out the 44 header
        // bytes, the RIFF size only the first 8.
        EXPECT_EQ(le32(40), wav.size() - 44);
        EXPECT_EQ(le32(4), wav.size() - 8);
    }
}

}  // namespace
}  // namespace wdftest
