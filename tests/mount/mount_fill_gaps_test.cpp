// wdf mount --fill-gaps: each skipped block's place holds silence, and the
// mounted file is byte for byte what wdf decode --fill-gaps writes, its
// size known at stat time without decoding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>

#include "mount_harness.h"
#include "tool_harness.h"
#include "wdf.h"

namespace wdftest {
namespace {

std::string Sample(const std::string &name) { return std::string(WDF_SOURCE_DIR) + "/samples/" + name; }

struct GapFile {
    std::string name;  // the mounted name is its stem plus ".wav"
    Bytes bytes;
    bool fGaps;  // some block leaves a gap: filled, the file is longer
};

// A block the decoder rejects: its marker is no block kind. Its gap is what
// its header claims, bounded by what its payload bytes could decode to.
Bytes RejectedBlock(uint32_t codeCount, uint32_t payloadBytes) {
    return MakeBlock({"XXXX", 0, 0, codeCount, 0}, Bytes(payloadBytes, 0x5A));
}

std::vector<GapFile> GapFiles() {
    auto stereo16 = [](uint32_t seed) { return EncodeBlock(MakePcm(16, 2, 4096, seed), 2, 16); };
    auto mono8 = [](uint32_t seed) { return EncodeBlock(MakePcm(8, 1, 2000, seed), 1, 8); };
    std::vector<Bytes> alternating;
    for (uint32_t i = 0; i < 40; ++i) {
        alternating.push_back(i % 3 == 1 ? RejectedBlock(16 + i, 16 + i) : EncodeBlock(MakePcm(16, 2, 64, i), 2, 16));
    }
    Bytes truncatedEnd = MakeWdfFile(2, 44100, 16, {stereo16(1), stereo16(2), stereo16(3)});
    truncatedEnd.resize(truncatedEnd.size() - 200);
    Bytes truncatedHeader = MakeWdfFile(1, 8000, 8, {mono8(4), mono8(5)});
    truncatedHeader.resize(truncatedHeader.size() + 9, 0x50);  // part of a next block's header
    return {
        {"tones.wdf", ReadHostFile(Sample("tones.wdf")), false},
        {"melody8.wdf", ReadHostFile(Sample("melody8.wdf")), false},
        {"middle16.wdf", MakeWdfFile(2, 44100, 16, {stereo16(6), RejectedBlock(64, 64), stereo16(7)}), true},
        {"middle8.wdf", MakeWdfFile(1, 22050, 8, {mono8(8), RejectedBlock(500, 500), mono8(9)}), true},
        {"first.wdf", MakeWdfFile(2, 44100, 16, {RejectedBlock(1024, 1024), stereo16(10)}), true},
        {"last.wdf", MakeWdfFile(2, 44100, 16, {stereo16(11), RejectedBlock(1024, 1024)}), true},
        {"only-gaps.wdf", MakeWdfFile(1, 8000, 8, {RejectedBlock(300, 300), RejectedBlock(7, 7)}), true},
        // 8-bit mono with a gap of an odd length: the data chunk's pad byte.
        {"odd8.wdf", MakeWdfFile(1, 8000, 8, {mono8(12), RejectedBlock(33, 33)}), true},
        {"alternating.wdf", MakeWdfFile(2, 48000, 16, alternating), true},
        // A header that claims four gigabytes, with four payload bytes: the
        // gap is what those bytes could hold, no more.
        {"huge-claim.wdf", MakeWdfFile(2, 44100, 16, {stereo16(13), RejectedBlock(0xFFFFFF00U, 4), stereo16(14)}), true},
        {"truncated-end.wdf", truncatedEnd, true},
        {"truncated-header.wdf", truncatedHeader, false},
        {"clean8.wdf", MakeWdfFile(1, 8000, 8, {mono8(15), mono8(16)}), false},
    };
}

std::string MountedName(const std::string &name) { return name.substr(0, name.rfind('.')) + ".wav"; }

// Where the gaps lie in the filled WAV file, by libwdf's block records: the
// first byte of each and the byte behind it.
std::vector<std::pair<uint64_t, uint64_t>> GapsOf(const std::string &path, uint64_t headerBytes) {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    wdf_file *file = wdf_new();
    if (wdf_open_path(file, path.c_str()) != WDF_OK) {
        wdf_delete(file);
        return gaps;
    }
    wdf_info info{};
    info.struct_size = sizeof info;
    wdf_get_info(file, &info);
    const uint64_t frameBytes = uint64_t{info.channels} * info.bits / 8;
    uint64_t at = headerBytes;
    for (uint64_t i = 0; i < info.blocks; ++i) {
        wdf_block block{};
        block.struct_size = sizeof block;
        if (wdf_get_block(file, i, &block) != WDF_OK) break;
        at += block.frames * frameBytes;
        if (block.gap_frames > 0) gaps.emplace_back(at, at + block.gap_frames * frameBytes);
        at += block.gap_frames * frameBytes;
    }
    wdf_delete(file);
    return gaps;
}

class FilledGaps : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        for (const GapFile &f : GapFiles()) {
            const std::string path = source_.file(f.name);
            WriteHostFile(path, f.bytes);
            const std::optional<Bytes> filled = DecodedByTool(path, {"--fill-gaps"});
            const std::optional<Bytes> plain = DecodedByTool(path);
            ASSERT_TRUE(filled && plain) << f.name << ": wdf decode wrote nothing";
            // The table says which files have gaps; the fixture must hold to it.
            ASSERT_EQ(filled->size() > plain->size(), f.fGaps) << f.name;
            WriteHostFile(expected_.file(MountedName(f.name)), *filled);
            files_.push_back(f);
        }
        mount_ = std::make_unique<Mount>(source_.path().string(), std::vector<std::string>{"--fill-gaps"});
        ASSERT_TRUE(mount_->ok()) << mount_->error();
    }
    void TearDown() override {
        if (HasFailure() && mount_) std::cerr << "daemon status " << mount_->WaitForExit(0) << ", log:\n" << mount_->log();
        mount_.reset();
    }

    TempDir source_, expected_;
    std::vector<GapFile> files_;
    std::unique_ptr<Mount> mount_;
};

TEST_F(FilledGaps, SizesAtStatAreDecodeFillGapsSizesWithoutDecodingAndEveryByteMatches) {
    for (const GapFile &f : files_) {
        SCOPED_TRACE(f.name);
        struct stat st {};
        ASSERT_EQ(::stat(mount_->path(MountedName(f.name)).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), ReadHostFile(expected_.file(MountedName(f.name))).size());
    }
    EXPECT_EQ(StatsField(mount_->root(), "decoded_blocks"), 0U) << "a stat decoded audio";
    for (const GapFile &f : files_) {
        SCOPED_TRACE(f.name);
        const ProgramRun cmp = RunProgram({"cmp", expected_.file(MountedName(f.name)), mount_->path(MountedName(f.name))});
        EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    }
}

// dd across each gap's edges and at random offsets around the gaps, and
// pread at random anywhere, against wdf decode --fill-gaps.
TEST_F(FilledGaps, DdAndPreadAcrossTheGapsReadTheFilledBytes) {
    if (!HaveProgram("dd")) GTEST_SKIP() << "dd is not installed";
    std::mt19937_64 random(53);
    size_t gapsSeen = 0;
    for (const GapFile &f : files_) {
        if (!f.fGaps) continue;
        SCOPED_TRACE(f.name);
        const std::string mounted = mount_->path(MountedName(f.name));
        const Bytes expected = ReadHostFile(expected_.file(MountedName(f.name)));
        const uint64_t size = expected.size();
        const auto gaps = GapsOf(source_.file(f.name), 44);
        ASSERT_FALSE(gaps.empty());
        gapsSeen += gaps.size();
        std::vector<std::pair<uint64_t, uint64_t>> pieces = {{0, size}, {size - 1, 1}};
        for (const auto &[gapStart, gapEnd] : gaps) {
            ASSERT_LE(gapEnd, size);
            const uint64_t before = std::min<uint64_t>(gapStart, 3);
            pieces.push_back({gapStart - before, before + 1});
            pieces.push_back({gapStart - before, gapEnd - gapStart + before + 3});
            pieces.push_back({gapEnd - 1, 2});
            for (int i = 0; i < 3; ++i) {
                const uint64_t from = gapStart > 5000 ? gapStart - 5000 : 0;
                const uint64_t offset = from + random() % (gapEnd + 5000 - from);
                pieces.push_back({std::min(offset, size - 1), 1 + random() % 20000});
            }
        }
        for (const auto &[offset, length] : pieces) {
            const ProgramRun dd = RunProgram({"dd", "if=" + mounted, "bs=65536", "iflag=skip_bytes,count_bytes",
                                              "skip=" + std::to_string(offset), "count=" + std::to_string(length),
                                              "status=none"});
            ASSERT_EQ(dd.status, 0) << dd.err;
            const uint64_t end = std::min(size, offset + length);
            const std::string want(expected.begin() + static_cast<long>(offset), expected.begin() + static_cast<long>(end));
            EXPECT_TRUE(dd.out == want) << "dd of " << length << " bytes at " << offset << " gives " << dd.out.size()
                                        << " bytes, " << want.size() << " expected, or other bytes";
        }
        const int fd = ::open(mounted.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> buffer(70000);
        for (int i = 0; i < 200; ++i) {
            const uint64_t offset = random() % (size + 1);
            const size_t length = 1 + random() % buffer.size();
            const ssize_t got = ::pread(fd, buffer.data(), length, static_cast<off_t>(offset));
            ASSERT_EQ(got, static_cast<ssize_t>(std::min<uint64_t>(length, size - offset))) << "at " << offset;
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, expected.begin() + static_cast<long>(offset)))
                << "at " << offset << ", " << length << " bytes";
        }
        ::close(fd);
    }
    EXPECT_GT(gapsSeen, 10U);
}

// Without the option the same files lose the gaps' time, as wdf decode
// without it: the option is what fills them, for one mount and not another.
TEST_F(FilledGaps, AMountWithoutTheOptionBesideItShowsTheGapsMissing) {
    Mount plain(source_.path().string());
    ASSERT_TRUE(plain.ok()) << plain.error();
    for (const GapFile &f : files_) {
        SCOPED_TRACE(f.name);
        const std::optional<Bytes> decoded = DecodedByTool(source_.file(f.name));
        ASSERT_TRUE(decoded);
        Bytes bytes;
        int err = 0;
        ASSERT_TRUE(ReadWhole(plain.path(MountedName(f.name)), &bytes, &err)) << std::strerror(err);
        EXPECT_TRUE(bytes == *decoded) << bytes.size() << " bytes, wdf decode writes " << decoded->size();
    }
}

}  // namespace
}  // namespace wdftest
