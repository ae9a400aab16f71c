// A file without damage is decoded on several threads, pieces of the range
// at once, each through a handle of its own: the output is the one a
// single thread writes, whatever the count, the range, the input, and a
// failure part way gives the pieces before it and the words a single
// thread gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// About 6 MiB of PCM in blocks of very different lengths (runs of 4 KiB
// blocks, blocks of several MiB, lengths that are no power of two), so
// that 1 MiB pieces start and end inside blocks and at their edges.
Bytes MixedLengthFile(uint16_t channels, uint16_t bits) {
    const size_t group = bits == 16 ? 16 : 8;  // the encoder's unit
    const std::vector<std::pair<size_t, size_t>> runs = {
        {100, 4096}, {1, (2U << 20) + 3 * group}, {7, 333 * group}, {1, 3U << 20}, {150, 4096}, {1, 77 * group},
    };
    std::vector<Bytes> blocks;
    uint32_t seed = 7;
    for (const auto &[count, bytes] : runs) {
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(EncodeBlock(MakeTonePcm(bits, channels, bytes, seed++), channels, bits));
            EXPECT_FALSE(blocks.back().empty());
        }
    }
    return MakeWdfFile(channels, 44100, bits, blocks);
}

TEST(ParallelDecode, EveryThreadCountWritesWhatOneThreadWrites) {
    TempDir dir;
    struct Format {
        const char *name;
        uint16_t channels, bits;
    };
    for (const Format format : {Format{"16-bit stereo", 2, 16}, Format{"8-bit mono", 1, 8}}) {
        SCOPED_TRACE(format.name);
        const Bytes file = MixedLengthFile(format.channels, format.bits);
        const std::string input = dir.file("in.wdf");
        WriteHostFile(input, file);
        const Bytes expected = DecodeFileBlocks(file, format.channels, format.bits);
        ASSERT_GT(expected.size(), 5U << 20);
        struct Range {
            const char *name;
            std::vector<std::string> args;
        };
        // Ranges that start and end off the pieces' edges (more than a
        // piece, less than one, the last seconds), in seconds of this format.
        const bool f16 = format.bits == 16;
        const Range ranges[] = {
            {"whole", {}},
            {"inside", {"--start", f16 ? "1.2345" : "5.4321", "--end", f16 ? "17.5" : "101.5"}},
            {"shorter than a piece", {"--start", "3", "--end", "3.5"}},
            {"tail", {"--start", f16 ? "25" : "100"}},
        };
        for (const Range &range : ranges) {
            for (const bool fStdin : {false, true}) {
                SCOPED_TRACE(std::string(range.name) + (fStdin ? ", standard input" : ", named file"));
                auto decode = [&](const std::string &jobs) {
                    const std::string output = dir.file("out-" + jobs + ".wav");
                    std::vector<std::string> args{"decode", "-q", "-f", "-j", jobs, fStdin ? "-" : input, "-o", output};
                    args.insert(args.end(), range.args.begin(), range.args.end());
                    const ToolRun run = fStdin ? RunToolWithInput(args, input) : RunTool(args);
                    EXPECT_EQ(run.status, 0) << run.err;
                    return ReadHostFile(output);
                };
                const Bytes one = decode("1");
                if (range.args.empty()) {
                    const WavData wav = ParseWav(one);
                    EXPECT_TRUE(wav.data == expected) << "one thread's decode is not the file's audio";
                }
                for (const char *jobs : {"2", "3", "8"}) {
                    SCOPED_TRACE(std::string("-j ") + jobs);
                    const Bytes many = decode(jobs);
                    EXPECT_EQ(many.size(), one.size());
                    EXPECT_TRUE(many == one) << "differs from the decode on one thread";
                }
            }
        }
    }
}

// The block a "not enough memory to decode block N at offset" line names,
// or -1.
int BlockNamedShortOfMemory(const std::string &err) {
    const std::string words = "stops.wdf: not enough memory to decode block ";
    const size_t at = err.find(words);
    if (at == std::string::npos) return -1;
    const size_t digits = at + words.size();
    if (err.compare(digits + 1, 11, " at offset ") != 0) return -1;
    return err[digits] >= '0' && err[digits] <= '9' ? err[digits] - '0' : -1;
}

// A block too large for the memory left (under an address space limit)
// between blocks that decode: with several threads, pieces of it fail
// while earlier pieces are still being decoded, and pieces past it decode
// as well. On one thread the words name the large block and the output
// holds the audio before it. With several, the large block's attempts hold
// what memory there is for a moment, so that a block before it, or the
// writer's buffers, may be the ones that run short: the words then name
// that block (and the output ends before it), or say only that memory ran
// short; the output is always a beginning of the audio before the large
// block, never more.
TEST(ParallelDecode, AFailureInALaterPieceKeepsTheEarlierPiecesAndTheWords) {
    if (ToolHasAddressSanitizer()) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: the tool cannot start under an "
                        "address space limit in this build";
    }
    TempDir dir;
    // Six blocks of 1 MiB of PCM, each with its own codes, then a block of
    // 640 MiB of PCM whose payload is a sparse stretch of the file, then
    // two blocks more.
    constexpr uint32_t kCodes = 1U << 18, kBigCodes = 160U << 20;
    constexpr int kBlocksBefore = 6;
    std::vector<Bytes> before;
    for (int i = 1; i <= kBlocksBefore; ++i) {
        before.push_back(MakeFillerBlock("PACK", kCodes, kCodes / 4, static_cast<uint8_t>(i * 37)));
    }
    const Bytes after = MakeFillerBlock("PACK", kCodes, kCodes / 4, 0x5A);
    const Bytes big = MakeBlockHeader({"PACK", 0, 0, kBigCodes, kBigCodes / 4});
    uint64_t dataBytes = 16ULL + kBigCodes + kBigCodes / 4;
    for (const Bytes &b : before) dataBytes += b.size();
    dataBytes += 2 * after.size();
    Bytes file = MakeFileHeader(1, 44100, 16, static_cast<uint32_t>(dataBytes));
    for (const Bytes &b : before) file.insert(file.end(), b.begin(), b.end());
    file.insert(file.end(), big.begin(), big.end());
    const std::string input = dir.file("stops.wdf");
    WriteHostFile(input, file);
    {
        // The rest of the large block (a hole), then the blocks after it.
        FILE *f = std::fopen(input.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, static_cast<off_t>(file.size()) + kBigCodes + kBigCodes / 4, SEEK_SET), 0);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(std::fwrite(after.data(), 1, after.size(), f), after.size());
        std::fclose(f);
    }
    ASSERT_EQ(fs::file_size(input), 44 + dataBytes);
    const Bytes decoded = DecodeFileBlocks(MakeWdfFile(1, 44100, 16, before), 1, 16);
    constexpr size_t kBlockPcm = 4 * kCodes;
    ASSERT_EQ(decoded.size(), kBlocksBefore * kBlockPcm);
    constexpr uint64_t kLimit = 320ULL << 20;

    for (const char *jobs : {"1", "2", "4", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const bool fOneThread = std::string(jobs) == "1";
        const ToolRun stream = RunToolWithAddressLimit({"decode", "-j", jobs, "-t", "raw", input, "-o", "-"}, kLimit);
        EXPECT_EQ(stream.status, 2);
        const int named = BlockNamedShortOfMemory(stream.err);
        if (fOneThread || named >= 0) {
            ASSERT_GE(named, 0) << stream.err;
            ASSERT_LE(named, kBlocksBefore) << stream.err;
            if (fOneThread) {
                EXPECT_EQ(named, kBlocksBefore) << stream.err;
            }
            EXPECT_EQ(stream.out.size(), named * kBlockPcm) << "the PCM of the blocks before block " << named;
        } else {
            EXPECT_TRUE(stream.err.find("stops.wdf: not enough memory\n") != std::string::npos) << stream.err;
        }
        ASSERT_LE(stream.out.size(), decoded.size()) << "audio past the failure";
        EXPECT_TRUE(std::equal(stream.out.begin(), stream.out.end(), decoded.begin(),
                               [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; }))
            << "the samples differ";

        const ToolRun toFile = RunToolWithAddressLimit({"decode", "-j", jobs, input, "-o", dir.file("out.wav")}, kLimit);
        EXPECT_EQ(toFile.status, 2);
        EXPECT_TRUE(toFile.err.find("stops.wdf: not enough memory") != std::string::npos) << toFile.err;
        if (fOneThread) {
            EXPECT_EQ(BlockNamedShortOfMemory(toFile.err), kBlocksBefore) << toFile.err;
        }
        EXPECT_FALSE(fs::exists(dir.file("out.wav")));
        EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
    }
}

}  // namespace
}  // namespace wdftest
