// Files whose size, block count or header values push the tool past what
// it can hold: sizes announced by block headers, millions of blocks, more
// audio than a WAV file holds, sources whose WDF file would pass what the
// readers take, names at the file system's limit and rates no output has.
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// The tool's memory may grow by 16 bytes per block above what a small file
// takes (about 20 MiB of address space here).
constexpr uint64_t kBaseAddressSpace = 48ULL << 20;
constexpr uint64_t kBytesPerBlock = 16;

#define SKIP_UNDER_ADDRESS_SANITIZER()                                                                      \
    if (ToolHasAddressSanitizer()) {                                                                        \
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: the tool cannot start under " \
                        "an address space limit in this build";                                             \
    }

// A sparse file: the header, then blocks written at their offsets, zeros
// between them and up to length bytes.
void WriteSparseFile(const std::string &path, const Bytes &header, uint64_t length,
                     const std::vector<std::pair<uint64_t, Bytes>> &pieces) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
        for (const auto &[offset, bytes] : pieces) {
            f.seekp(static_cast<std::streamoff>(offset));
            f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_TRUE(f.good()) << path;
    }
    fs::resize_file(path, length);
}

// A header whose data size is the given length less 44 (modulo 2^32).
Bytes HeaderFor(uint16_t channels, uint32_t rate, uint16_t bits, uint64_t fileLength) {
    return MakeFileHeader(channels, rate, bits, static_cast<uint32_t>(fileLength - 44));
}

// n copies of one block behind a 16-bit stereo header, then tail.
Bytes RepeatedBlocks(const Bytes &block, size_t n, const Bytes &tail = {}) {
    Bytes file = MakeFileHeader(2, 44100, 16, static_cast<uint32_t>(n * block.size() + tail.size()));
    file.reserve(file.size() + n * block.size() + tail.size());
    for (size_t i = 0; i < n; ++i) file.insert(file.end(), block.begin(), block.end());
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

// The smallest block the decoder rejects: a wrong marker and a payload of
// 4 code bytes and their direction byte.
Bytes RejectedBlock() { return MakeBlock({"XXXX", 0, 0, 4, 1}, Bytes(5)); }

uint64_t FreeBytes(const std::string &dir) {
    struct statvfs st {};
    if (statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

// --- Block counts: time and memory grow linearly, reports stay short. ---

// A million rejected blocks, then one good block. Every block the read
// path stops at is looked at once: the test's CTest timeout (see
// test_properties.cmake) is far beyond a linear decode and far below one
// that compares every block with every other.
TEST(MillionBlocks, DecodeNamesTheFirstDamagedBlocksAndCountsTheRest) {
    TempDir dir;
    constexpr size_t kBlocks = 1000000;
    const Bytes pcm = MakePcm(16, 2, 4096, 5);
    const Bytes good = EncodeBlock(pcm, 2, 16);
    WriteHostFile(dir.file("many.wdf"), RepeatedBlocks(RejectedBlock(), kBlocks, good));
    const std::string omitted = "... and " + std::to_string(kBlocks - 100) + " more problems";

    ToolRun dec = RunTool({"decode", dir.file("many.wdf"), "-o", dir.file("out.wav")});
    EXPECT_EQ(dec.status, 1);
    EXPECT_TRUE(Contains(dec.err, "block 0 at offset 44 is rejected")) << dec.err.substr(0, 500);
    EXPECT_TRUE(Contains(dec.err, "block 99 at offset " + std::to_string(44 + 99 * 21))) << dec.err.substr(0, 500);
    EXPECT_FALSE(Contains(dec.err, "block 100 at offset"));
    EXPECT_TRUE(Contains(dec.err, omitted)) << dec.err.substr(dec.err.size() - std::min<size_t>(dec.err.size(), 500));
    EXPECT_TRUE(ReadWav(dir.file("out.wav")).data == *DecodeBlock(good, 2, 16));

    ToolRun verify = RunTool({"verify", dir.file("many.wdf")});
    EXPECT_EQ(verify.status, 1);
    EXPECT_TRUE(Contains(verify.out, "damaged, 1000000 problems")) << verify.out.substr(0, 300);
    EXPECT_TRUE(Contains(verify.out, omitted));
}

// Files of two million empty or rejected blocks under an address space
// limit of the base plus 16 bytes per block: every command completes and
// counts every block. (Keeping 32 bytes per block would pass the limit.)
TEST(MillionBlocks, MemoryGrowsByAtMostSixteenBytesPerBlock) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    TempDir dir;
    constexpr uint64_t kBlocks = 1 << 21;
    // Empty blocks are 16 zero bytes: a sparse file.
    const std::string empty = dir.file("empty.wdf");
    WriteSparseFile(empty, HeaderFor(2, 44100, 16, 44 + 16 * kBlocks), 44 + 16 * kBlocks, {});
    const std::string rejected = dir.file("rejected.wdf");
    WriteHostFile(rejected, RepeatedBlocks(RejectedBlock(), kBlocks));
    WriteWav(dir.file("original.wav"), 2, 44100, 16, MakePcm(16, 2, 4096, 1));
    const std::string count = std::to_string(kBlocks);
    const std::string omitted = std::to_string(kBlocks - 100);

    struct Row {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string words;  // in standard output, or error for decode and compare
    };
    const Row rows[] = {
        {"decode empty", {"decode", empty, "-o", dir.file("e.wav")}, 0, ""},
        {"decode empty to a stream", {"decode", empty, "-o", "-"}, 0, "RIFF"},
        // Every empty block is a note, and so is the lack of audio.
        {"info empty", {"info", empty}, 0, "notes     " + std::to_string(kBlocks + 1)},
        {"info --json empty", {"info", "--json", empty}, 0, "\"empty\":" + count},
        // The summary info gives: the first five empty blocks shown.
        {"verify empty", {"verify", empty}, 0, "... and " + std::to_string(kBlocks - 5) + " more empty blocks"},
        {"compare empty", {"compare", dir.file("original.wav"), empty}, 0, "compared    0 frames"},
        {"decode rejected", {"decode", rejected, "-o", dir.file("r.wav")}, 1, "... and " + omitted + " more problems"},
        {"info rejected", {"info", rejected}, 1, "problems  " + count},
        {"info --json rejected", {"info", "--json", rejected}, 1, "\"problem_count\":" + count},
        {"verify rejected", {"verify", rejected}, 1, "... and " + omitted + " more problems"},
        {"compare rejected", {"compare", dir.file("original.wav"), rejected}, 1, "... and " + omitted + " more problems"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ToolRun run = RunToolWithAddressLimit(row.args, kBaseAddressSpace + kBytesPerBlock * kBlocks);
        EXPECT_EQ(run.status, row.status) << run.err.substr(0, 500);
        const bool fErr = row.args[0] == "decode" && row.args.back() != "-";
        const std::string &text = fErr || row.args[0] == "compare" ? run.err + run.out : run.out;
        EXPECT_TRUE(Contains(text, row.words)) << text.substr(0, 500);
    }
}

// A report that memory cannot complete says so, and --json still gives its
// line. info learns a file from its block list, which takes memory for
// every block: four times the blocks MillionBlocks allows for run out of
// it. verify decodes every block: one block too large for the memory left
// stops it.
TEST(MemoryLimit, AReportThatCannotBeCompletedStillGivesItsJsonLine) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    TempDir dir;
    constexpr uint64_t kBlocks = uint64_t{1} << 23;
    // Empty blocks are 16 zero bytes: a sparse file.
    WriteSparseFile(dir.file("many.wdf"), HeaderFor(2, 44100, 16, 44 + 16 * kBlocks), 44 + 16 * kBlocks, {});
    // One 16-bit block of 100 MiB of zero codes and direction bytes.
    const uint32_t codes = 80U << 20;
    const Bytes header = MakeBlockHeader({"PACK", 0, 0, codes, codes / 4});
    const uint64_t length = 44 + 16 + uint64_t{codes} + codes / 4;
    WriteSparseFile(dir.file("big.wdf"), HeaderFor(2, 44100, 16, length), length, {{44, header}});

    ToolRun json = RunToolWithAddressLimit({"info", "--json", dir.file("many.wdf")}, kBaseAddressSpace);
    EXPECT_EQ(json.status, 2);
    EXPECT_TRUE(Contains(json.out, "\"status\":\"error\",\"error\":\"not enough memory")) << json.out << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    ToolRun text = RunToolWithAddressLimit({"info", dir.file("many.wdf")}, kBaseAddressSpace);
    EXPECT_EQ(text.status, 2);
    EXPECT_TRUE(Contains(text.err, "many.wdf: not enough memory")) << text.err;
    ToolRun verify = RunToolWithAddressLimit({"verify", dir.file("big.wdf")}, kBaseAddressSpace);
    EXPECT_EQ(verify.status, 2);
    EXPECT_TRUE(Contains(verify.err, "big.wdf: not enough memory")) << verify.err;
    // With memory enough, info of the large block needs none of its audio.
    ToolRun info = RunToolWithAddressLimit({"info", "--json", dir.file("big.wdf")}, kBaseAddressSpace);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Contains(info.out, "\"pack16\":1")) << info.out;
}

// --- compare: the span of a rejected block comes from its header. ---

// Between two good blocks, a rejected block whose code count announces
// 16 GiB of audio (its payload length wraps to 4 bytes).
Bytes FileWithAHugeRejectedBlock(const Bytes &pcm) {
    const Bytes half1(pcm.begin(), pcm.begin() + 1024), half2(pcm.begin() + 1024, pcm.end());
    return MakeWdfFile(2, 44100, 16,
                       {EncodeBlock(half1, 2, 16), MakeBlock({"XXXX", 0, 0, 0xFFFFFF00U, 0x104}, Bytes(4)),
                        EncodeBlock(half2, 2, 16)});
}

TEST(CompareHostile, ARejectedBlockThatAnnouncesGigabytesIsPassedOverInPieces) {
    TempDir dir;
    const Bytes pcm = MakePcm(16, 2, 2048, 9);
    WriteWav(dir.file("original.wav"), 2, 44100, 16, pcm);
    WriteHostFile(dir.file("crafted.wdf"), FileWithAHugeRejectedBlock(pcm));
    ToolRun run = RunTool({"compare", dir.file("original.wav"), dir.file("crafted.wdf")});
    EXPECT_EQ(run.status, 1) << run.err;
    // The block's place on the time line is what its 4 payload bytes could
    // decode to, 3 frames, not the 16 GiB its header claims: 3 frames of
    // the original face it, and the second block meets the 253 after them.
    EXPECT_TRUE(Contains(run.out, "compared    509 frames")) << run.out;
    EXPECT_TRUE(Contains(run.out, "skipped     3 frame(s)")) << run.out;
    EXPECT_TRUE(Contains(run.err, "is rejected")) << run.err;
}

TEST(CompareHostile, ARejectedBlockThatAnnouncesGigabytesCostsNoSuchMemory) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    TempDir dir;
    const Bytes pcm = MakePcm(16, 2, 2048, 9);
    WriteWav(dir.file("original.wav"), 2, 44100, 16, pcm);
    WriteHostFile(dir.file("crafted.wdf"), FileWithAHugeRejectedBlock(pcm));
    ToolRun run = RunToolWithAddressLimit({"compare", dir.file("original.wav"), dir.file("crafted.wdf")},
                                          kBaseAddressSpace);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(Contains(run.out, "compared    509 frames")) << run.out << run.err;
}

// --- More than 4 GiB of audio: RF64, and plain WAV below. ---

// Outputs that fit a WAV file stay the plain 44-byte-header WAV files they
// always were, written to a file or streamed.
TEST(WavLength, OutputsThatFitAreByteForBytePlainWav) {
    struct Row {
        const char *name;
        uint16_t channels, bits;
    };
    const Row rows[] = {{"16-bit stereo", 2, 16}, {"16-bit mono", 1, 16}, {"8-bit mono", 1, 8}, {"8-bit stereo", 2, 8}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::vector<Bytes> blocks;
        for (uint32_t i = 0; i < 3; ++i) blocks.push_back(EncodeBlock(MakePcm(row.bits, row.channels, 4096, i), row.channels, row.bits));
        const Bytes file = MakeWdfFile(row.channels, 22050, row.bits, blocks);
        WriteHostFile(dir.file("in.wdf"), file);
        WriteWav(dir.file("expected.wav"), row.channels, 22050, row.bits, DecodeFileBlocks(file, row.channels, row.bits));
        const Bytes expected = ReadHostFile(dir.file("expected.wav"));
        ASSERT_EQ(RunTool({"decode", dir.file("in.wdf"), "-o", dir.file("out.wav")}).status, 0);
        EXPECT_TRUE(ReadHostFile(dir.file("out.wav")) == expected);
        ASSERT_EQ(WaitTool(StartTool({"decode", dir.file("in.wdf"), "-o", "-"}, dir.file("stream.wav"), "")), 0);
        EXPECT_TRUE(ReadHostFile(dir.file("stream.wav")) == expected);
    }
}

// 1025 16-bit mono blocks of 2^20 zero code bytes, each 4 MiB of audio:
// 4 GiB and 4 MiB in a sparse file of 1.3 GB that holds 1025 block headers.
constexpr uint32_t kBigCodes = 1U << 20;
constexpr uint64_t kBigBlocks = 1025;
constexpr uint64_t kBigPcmBytes = kBigBlocks * 4 * kBigCodes;

void WriteOver4GiBFile(const std::string &path) {
    const Bytes header = MakeBlockHeader({"PACK", 0, 0, kBigCodes, kBigCodes / 4});
    const uint64_t blockBytes = 16 + kBigCodes + kBigCodes / 4;
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    for (uint64_t i = 0; i < kBigBlocks; ++i) pieces.emplace_back(44 + i * blockBytes, header);
    WriteSparseFile(path, HeaderFor(1, 44100, 16, 44 + kBigBlocks * blockBytes), 44 + kBigBlocks * blockBytes, pieces);
}

// What each of those blocks decodes to.
Bytes BigBlockPcm() {
    Bytes block = MakeBlockHeader({"PACK", 0, 0, kBigCodes, kBigCodes / 4});
    block.resize(16 + kBigCodes + kBigCodes / 4, 0);
    return *DecodeBlock(block, 1, 16);
}

uint64_t Le64At(const Bytes &b, size_t at) { return GetLe32At(b, at) | (uint64_t{GetLe32At(b, at + 4)} << 32); }

// The RF64 header of a stream of kBigPcmBytes: ds64 sizes, then fmt and data.
void ExpectRf64Header(const Bytes &head, uint64_t fileBytes, size_t *pDataOffset) {
    ASSERT_GE(head.size(), 80U);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RF64");
    EXPECT_EQ(GetLe32At(head, 4), 0xFFFFFFFFU);
    EXPECT_EQ(std::string(head.begin() + 8, head.begin() + 16), "WAVEds64");
    EXPECT_EQ(Le64At(head, 20), fileBytes - 8);  // RIFF size
    EXPECT_EQ(Le64At(head, 28), kBigPcmBytes);   // data size
    EXPECT_EQ(Le64At(head, 36), kBigPcmBytes / 2);  // frames
    // The chunks behind ds64: "fmt " (PCM, mono, 16-bit) and "data".
    size_t at = 12 + 8 + GetLe32At(head, 16);
    bool fFmt = false;
    while (at + 8 <= head.size() && std::string(head.begin() + static_cast<long>(at), head.begin() + static_cast<long>(at) + 4) != "data") {
        if (std::string(head.begin() + static_cast<long>(at), head.begin() + static_cast<long>(at) + 4) == "fmt ") {
            EXPECT_EQ(GetLe16At(head, at + 10), 1);      // channels
            EXPECT_EQ(GetLe32At(head, at + 12), 44100U); // rate
            EXPECT_EQ(GetLe16At(head, at + 22), 16);     // bits
            fFmt = true;
        }
        at += 8 + GetLe32At(head, at + 4);
    }
    EXPECT_TRUE(fFmt);
    ASSERT_LE(at + 8, head.size()) << "no data chunk";
    EXPECT_EQ(GetLe32At(head, at + 4), 0xFFFFFFFFU);
    *pDataOffset = at + 8;
}

class Over4GiB : public testing::Test {
protected:
    void SetUp() override {
        // The WAV output is written out: 4 GiB, removed at the end.
        if (FreeBytes(dir_.path().string()) < (6ULL << 30)) {
            GTEST_SKIP() << "less than 6 GiB free in " << dir_.path() << " for a 4 GiB output";
        }
        WriteOver4GiBFile(dir_.file("long.wdf"));
    }
    TempDir dir_;
};

TEST_F(Over4GiB, DecodeToWavWritesRf64) {
    const std::string out = dir_.file("long.wav");
    ToolRun run = RunTool({"decode", dir_.file("long.wdf"), "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    const uint64_t size = fs::file_size(out);
    Bytes head(4096);
    std::ifstream f(out, std::ios::binary);
    f.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    size_t dataOffset = 0;
    ExpectRf64Header(head, size, &dataOffset);
    EXPECT_EQ(size, dataOffset + kBigPcmBytes);
    // The last block's audio ends the file.
    const Bytes last = BigBlockPcm();
    Bytes tail(last.size());
    f.seekg(static_cast<std::streamoff>(size - tail.size()));
    f.read(reinterpret_cast<char *>(tail.data()), static_cast<std::streamsize>(tail.size()));
    EXPECT_TRUE(tail == last);
    f.close();
    fs::remove(out);
}

TEST_F(Over4GiB, DecodeToAStreamStreamsRf64WithTheTrueLength) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = StartTool({"decode", dir_.file("long.wdf"), "-o", "-"}, "", dir_.file("err"), "/dev/null", fds[1]);
    close(fds[1]);
    Bytes head;
    const Bytes last = BigBlockPcm();
    Bytes tail;  // the last bytes read
    uint64_t total = 0;
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t n = read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        if (head.size() < 80) head.insert(head.end(), buffer.begin(), buffer.begin() + std::min<ssize_t>(n, 80));
        tail.insert(tail.end(), buffer.begin(), buffer.begin() + n);
        if (tail.size() > 2 * last.size()) tail.erase(tail.begin(), tail.end() - static_cast<long>(last.size()));
        total += static_cast<uint64_t>(n);
    }
    close(fds[0]);
    ASSERT_EQ(WaitTool(pid), 0) << [&] {
        const Bytes err = ReadHostFile(dir_.file("err"));
        return std::string(err.begin(), err.end());
    }();
    size_t dataOffset = 0;
    ExpectRf64Header(head, total, &dataOffset);
    EXPECT_EQ(dataOffset, 80U);
    EXPECT_EQ(total, 80 + kBigPcmBytes);
    ASSERT_GE(tail.size(), last.size());
    EXPECT_TRUE(Bytes(tail.end() - static_cast<long>(last.size()), tail.end()) == last);
}

// AIFF and AU files carry 32-bit sizes: more than 4 GiB of audio is
// refused for them before anything is written, and the others hold it.
TEST_F(Over4GiB, TypesOf32BitSizesAreRefusedBeforeWriting) {
    for (const char *ext : {".aiff", ".au"}) {
        SCOPED_TRACE(ext);
        const std::string out = dir_.file(std::string("long") + ext);
        ToolRun run = RunTool({"decode", dir_.file("long.wdf"), "-o", out});
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(Contains(run.err, "holds at most 4 GiB of audio")) << run.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(TempLeftovers(dir_.path().string()).empty());
    }
    // A range that fits is fine.
    ToolRun cut = RunTool({"decode", "--end", "1", dir_.file("long.wdf"), "-o", dir_.file("short.aiff")});
    EXPECT_EQ(cut.status, 0) << cut.err;
}

// --- encode: a WDF file larger than the readers take is never written. ---

TEST(EncodeLimit, AConversionWhoseFileWouldPassTwoGiBIsRefusedBeforeWriting) {
    // 8-bit mono WAV sources of almost 4 GiB, sparse: half a byte per
    // sample plus 16 bytes per block passes 2^31 - 1 bytes.
    constexpr uint64_t kPcmBytes = 0xFFFFFF00ULL;
    struct Row {
        const char *name;
        std::vector<std::string> options;
        uint64_t blockBytes;
    };
    const Row rows[] = {
        {"default blocks", {}, 4096},
        {"largest blocks, 4 KB over", {"--block-bytes", "16777216"}, 16777216},
    };
    TempDir dir;
    Bytes wavHeader = MakeFileHeader(1, 8000, 8, static_cast<uint32_t>(kPcmBytes));
    std::copy_n("WAVE", 4, wavHeader.begin() + 8);
    wavHeader[20] = 1;  // PCM
    wavHeader[21] = 0;
    WriteSparseFile(dir.file("long.wav"), wavHeader, 44 + kPcmBytes, {});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"encode", dir.file("long.wav"), "-o", dir.file("long.wdf")};
        args.insert(args.end(), row.options.begin(), row.options.end());
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2) << run.err;
        // 8-bit: 16 header bytes per block and a code byte per two samples.
        const uint64_t expected = 44 + (kPcmBytes + row.blockBytes - 1) / row.blockBytes * 16 + kPcmBytes / 2;
        EXPECT_GT(expected, 0x7FFFFFFFULL);
        EXPECT_TRUE(Contains(run.err, "would make a WDF file of " + std::to_string(expected) + " bytes")) << run.err;
        EXPECT_TRUE(Contains(run.err, "2 GiB")) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("long.wdf")));
        EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
    }
}

// --- Names at the file system's limit. ---

TEST(LongNames, OutputsOfUpToTheLongestNameAreWrittenAndFailuresLeaveNothing) {
    TempDir dir;
    WriteWav(dir.file("a.wav"), 2, 22050, 16, MakePcm(16, 2, 8000, 4));
    for (size_t length : {242U, 243U, 254U, 255U}) {
        SCOPED_TRACE(length);
        const std::string stem(length - 4, 'n');
        const std::string wdf = dir.file(stem + ".wdf"), wav = dir.file(stem + ".wav");
        ToolRun enc = RunTool({"encode", dir.file("a.wav"), "-o", wdf});
        ASSERT_EQ(enc.status, 0) << enc.err;
        ToolRun dec = RunTool({"decode", wdf, "-o", wav});
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_TRUE(ReadWav(wav).data == DecodeFileBlocks(ReadHostFile(wdf), 2, 16));
        EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
        fs::remove(wdf);
        fs::remove(wav);
    }
    // A failure after the temporary file was made (a file size limit) still
    // removes it.
    const std::string longest = dir.file(std::string(251, 'f') + ".wdf");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    limit.rlim_cur = 2000;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    ToolRun failed = RunTool({"encode", dir.file("a.wav"), "-o", longest});
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(failed.status, 2) << failed.err;
    EXPECT_FALSE(fs::exists(longest));
    EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
}

// --- Rates: info, verify and decode agree. ---

TEST(Rates, InfoVerifyAndDecodeAgreeOnRatesNoOutputHolds) {
    struct Row {
        uint32_t rate;
        int status;  // of every command
    };
    const Row rows[] = {{2147483647U, 0}, {2147483648U, 1}, {4294967295U, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        TempDir dir;
        WriteHostFile(dir.file("r.wdf"), MakeWdfFile(2, row.rate, 16, {EncodeBlock(MakePcm(16, 2, 64, 1), 2, 16)}));
        ToolRun info = RunTool({"info", "--json", dir.file("r.wdf")});
        EXPECT_EQ(info.status, row.status) << info.out;
        EXPECT_EQ(Contains(info.out, "\"kind\":\"rate\""), row.status != 0) << info.out;
        EXPECT_EQ(RunTool({"verify", dir.file("r.wdf")}).status, row.status);
        ToolRun dec = RunTool({"decode", dir.file("r.wdf"), "-o", dir.file("r.wav")});
        EXPECT_EQ(dec.status, row.status) << dec.err;
        EXPECT_EQ(fs::exists(dir.file("r.wav")), row.status == 0);
        ToolRun stream = RunTool({"decode", dir.file("r.wdf"), "-o", "-"});
        EXPECT_EQ(stream.status, row.status) << stream.err;
        EXPECT_EQ(stream.out.empty(), row.status != 0);
        if (row.status != 0) {
            EXPECT_TRUE(Contains(dec.err, "sampling rate of " + std::to_string(row.rate))) << dec.err;
        }
    }
}

}  // namespace
}  // namespace wdftest
