// Audio past the 4 GiB that a WAV file's sizes cover appears as RF64, byte
// for byte as wdf decode writes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "mount_harness.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// 1025 16-bit mono blocks of 2^20 zero code bytes, each 4 MiB of audio:
// 4 GiB and 4 MiB of audio in a sparse file of 1.3 GB that holds only the
// headers.
constexpr uint32_t kCodes = 1U << 20;
constexpr uint64_t kBlocks = 1025;

void WriteLongSparseFile(const std::string &path) {
    const Bytes header = MakeBlockHeader({"PACK", 0, 0, kCodes, kCodes / 4});
    const uint64_t blockBytes = 16 + kCodes + kCodes / 4;
    const uint64_t length = 44 + kBlocks * blockBytes;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes fileHeader = MakeFileHeader(1, 44100, 16, static_cast<uint32_t>(length - 44));
    ASSERT_EQ(::pwrite(fd, fileHeader.data(), fileHeader.size(), 0), 44);
    for (uint64_t i = 0; i < kBlocks; ++i) {
        ASSERT_EQ(::pwrite(fd, header.data(), header.size(), static_cast<off_t>(44 + i * blockBytes)), 16);
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    ::close(fd);
}

TEST(Rf64, AudioPastFourGiBIsShownAsWdfDecodeWritesIt) {
    SKIP_WITHOUT_FUSE();
    TempDir source, out;
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(out.path().c_str(), &vfs), 0);
    if (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < (6ULL << 30)) {
        GTEST_SKIP() << "less than 6 GiB free in " << out.path() << " for wdf decode's 4 GiB output";
    }
    WriteLongSparseFile(source.file("long.wdf"));
    const std::string decoded = out.file("long.wav");
    const ToolRun decode = RunTool({"decode", "-q", source.file("long.wdf"), "-o", decoded});
    ASSERT_EQ(decode.status, 0) << decode.err;
    Bytes head(16);
    {
        const int fd = ::open(decoded.c_str(), O_RDONLY);
        ASSERT_EQ(::read(fd, head.data(), head.size()), 16);
        ::close(fd);
    }
    ASSERT_EQ(std::string(head.begin(), head.begin() + 4), "RF64");

    Mount mount(source.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    struct stat st {};
    ASSERT_EQ(::stat(mount.path("long.wav").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), fs::file_size(decoded));
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 112 + kBlocks * 4 * kCodes);
    const ProgramRun cmp = RunProgram({"cmp", decoded, mount.path("long.wav")});
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    fs::remove(decoded);
}

}  // namespace
}  // namespace wdftest
