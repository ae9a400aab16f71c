// Damaged and hostile files under the mount: the fuzz corpora and the
// regression files. The daemon never crashes, every read is right or an
// I/O error, and the mount stays usable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>

#include "mount_harness.h"
#include "tool_harness.h"
#include "wdf.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// The WAV file of what libwdf reads of a file, for files wdf decode
// refuses (a sample width other than 8 or 16, which libwdf reads as 8-bit);
// with fFillGaps each skipped block's gap is silence, as the mount fills it.
std::optional<Bytes> ReadThroughLibwdf(const std::string &path, bool fFillGaps) {
    wdf_file *file = wdf_new();
    if (wdf_open_path(file, path.c_str()) != WDF_OK) {
        wdf_delete(file);
        return std::nullopt;
    }
    wdf_info info{};
    info.struct_size = sizeof info;
    wdf_get_info(file, &info);
    const size_t frameBytes = info.channels * info.bits / 8u;
    Bytes pcm;
    std::vector<uint8_t> buffer(4096 * frameBytes);
    // Reads deliver the blocks in order: each block's frames, then its gap.
    for (uint64_t i = 0; i < info.blocks; ++i) {
        wdf_block block{};
        block.struct_size = sizeof block;
        if (wdf_get_block(file, i, &block) != WDF_OK) break;
        for (uint64_t left = block.frames; left > 0;) {
            const int64_t got = wdf_read_pcm(file, buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, 4096)));
            if (got <= 0) break;
            pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + got * static_cast<int64_t>(frameBytes));
            left -= static_cast<uint64_t>(got);
        }
        if (fFillGaps) pcm.insert(pcm.end(), block.gap_frames * frameBytes, info.bits == 8 ? 0x80 : 0x00);
    }
    wdf_delete(file);
    TempDir dir;
    WriteWav(dir.file("x.wav"), info.channels, info.rate, info.bits, pcm);
    return ReadHostFile(dir.file("x.wav"));
}

struct Crafted {
    const char *name;
    Bytes bytes;
};

std::vector<Crafted> CraftedFiles() {
    const Bytes pcm = MakePcm(16, 2, 4096, 9);
    Bytes huge = MakeFileHeader(2, 44100, 16, 60);
    const Bytes claim = MakeBlockHeader({"PACK", 0, 0, 0xC0000000U, 0x30000000U});
    huge.insert(huge.end(), claim.begin(), claim.end());
    huge.resize(huge.size() + 44, 0x55);
    return {
        {"crafted-huge-rejected.wdf",
         MakeWdfFile(2, 44100, 16, {EncodeBlock(pcm, 2, 16), MakeBlock({"XXXX", 0, 0, 0xFFFFFF00U, 0x104}, Bytes(4)),
                                    EncodeBlock(pcm, 2, 16)})},
        {"crafted-3gib-claim.wdf", huge},
        {"crafted-header-only.wdf", MakeFileHeader(2, 44100, 16, 0)},
        {"crafted-garbage-blocks.wdf",
         [] {
             Bytes file = MakeFileHeader(1, 22050, 16, 4000);
             const Bytes noise = MakeRandomBytes(4000, 5);
             file.insert(file.end(), noise.begin(), noise.end());
             return file;
         }()},
    };
}

// Both ways of showing damage: gaps left out, and filled with silence.
class HostileCorpora : public testing::TestWithParam<bool> {};

TEST_P(HostileCorpora, UnderTheMountReadRightOrFailWithoutHarm) {
    SKIP_WITHOUT_FUSE();
    const bool fFillGaps = GetParam();
    const std::vector<std::string> options = fFillGaps ? std::vector<std::string>{"--fill-gaps"} : std::vector<std::string>{};
    TempDir source;
    std::vector<std::string> names;
    for (const char *tree : {"fuzz/corpus", "tests/regressions"}) {
        for (const auto &entry : fs::recursive_directory_iterator(std::string(WDF_SOURCE_DIR) + "/" + tree)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().parent_path().filename().string() + "-" +
                                     entry.path().filename().string() + ".wdf";
            fs::copy_file(entry.path(), source.file(name));
            names.push_back(name);
        }
    }
    for (const Crafted &c : CraftedFiles()) {
        WriteHostFile(source.file(c.name), c.bytes);
        names.push_back(c.name);
    }
    WriteHostFile(source.file("clean.wdf"), MakeEncodedWdf(2, 44100, 16, 5, 4096, 3));
    ASSERT_GT(names.size(), 100U);

    Mount mount(source.path().string(), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    size_t shown = 0, failedReads = 0;
    std::mt19937_64 random(31);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string mounted = mount.path(WavName(name));
        const std::optional<Bytes> decoded = DecodedByTool(source.file(name), options);
        struct stat st {};
        if (::stat(mounted.c_str(), &st) != 0) {
            // Not shown: then wdf decode writes nothing of it either.
            EXPECT_EQ(errno, ENOENT);
            EXPECT_FALSE(decoded) << "wdf decode writes " << decoded->size() << " bytes, the mount shows nothing";
            continue;
        }
        ++shown;
        Bytes bytes;
        int err = 0;
        if (!ReadWhole(mounted, &bytes, &err)) {
            EXPECT_EQ(err, EIO) << std::strerror(err);
            ++failedReads;
            continue;
        }
        EXPECT_EQ(bytes.size(), static_cast<size_t>(st.st_size));
        if (!decoded) {
            const std::optional<Bytes> read = ReadThroughLibwdf(source.file(name), fFillGaps);
            ASSERT_TRUE(read) << "shown, but libwdf does not open it";
            EXPECT_TRUE(bytes == *read);
        } else {
            EXPECT_TRUE(bytes == *decoded) << bytes.size() << " bytes, wdf decode writes " << decoded->size();
        }
        // Pieces anywhere agree with the whole.
        const int fd = ::open(mounted.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> buffer(4096);
        for (int i = 0; i < 20 && !bytes.empty(); ++i) {
            const uint64_t offset = random() % bytes.size();
            const size_t length = 1 + random() % buffer.size();
            const ssize_t got = ::pread(fd, buffer.data(), length, static_cast<off_t>(offset));
            ASSERT_EQ(got, static_cast<ssize_t>(std::min<uint64_t>(length, bytes.size() - offset)));
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + static_cast<long>(offset)));
        }
        ::close(fd);
    }
    EXPECT_GT(shown, 30U);
    EXPECT_EQ(failedReads, 0U) << "every file the mount shows decodes through libwdf";
    // Still serving.
    EXPECT_EQ(mount.WaitForExit(0), -1) << mount.log();
    Bytes clean;
    int err = 0;
    ASSERT_TRUE(ReadWhole(mount.path("clean.wav"), &clean, &err)) << std::strerror(err);
    EXPECT_TRUE(clean == *DecodedByTool(source.file("clean.wdf")));
    if (HasFailure()) std::cerr << "daemon log:\n" << mount.log();
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileCorpora, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) { return param.param ? "FilledGaps" : "GapsLeftOut"; });

// A block that decodes to more than a read decodes at once (256 MiB; wdf
// encode writes blocks of 16 MiB at most) fails the reads that touch it
// with an I/O error, logged, instead of taking that memory; its size is
// still known, and the rest of the mount serves on.
TEST(Hostile, ABlockLargerThanAReadDecodesFailsWithAnIoError) {
    SKIP_WITHOUT_FUSE();
    TempDir source;
    // 16-bit mono: 4 PCM bytes per code byte; 2^26 + 16 codes decode to
    // just over 256 MiB. The payload is a sparse run of zeros.
    constexpr uint32_t kCodes = (1U << 26) + 16;
    const Bytes header = MakeBlockHeader({"PACK", 0, 0, kCodes, kCodes / 4});
    const uint64_t length = 44 + 16 + kCodes + kCodes / 4;
    Bytes start = MakeFileHeader(1, 44100, 16, static_cast<uint32_t>(length - 44));
    start.insert(start.end(), header.begin(), header.end());
    WriteHostFile(source.file("huge-block.wdf"), start);
    fs::resize_file(source.file("huge-block.wdf"), length);
    WriteHostFile(source.file("clean.wdf"), MakeEncodedWdf(2, 44100, 16, 5, 4096, 3));

    Mount mount(source.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    struct stat st {};
    ASSERT_EQ(::stat(mount.path("huge-block.wav").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 44 + uint64_t{kCodes} * 4);
    const int fd = ::open(mount.path("huge-block.wav").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buffer(4096);
    errno = 0;
    EXPECT_LT(::pread(fd, buffer.data(), buffer.size(), 1 << 20), 0);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    EXPECT_NE(mount.log().find("more than the 268435456 a read decodes at once"), std::string::npos) << mount.log();
    Bytes clean;
    int err = 0;
    ASSERT_TRUE(ReadWhole(mount.path("clean.wav"), &clean, &err)) << std::strerror(err);
    EXPECT_TRUE(clean == *DecodedByTool(source.file("clean.wdf")));
    EXPECT_EQ(mount.WaitForExit(0), -1);
}

}  // namespace
}  // namespace wdftest
