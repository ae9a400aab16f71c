// Sources that change under the mount: the mount shows each file as it is
// now, never stale and never half, and readers of the old file are never
// handed a mix of old and new bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "mount_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

enum class Change { RenamedOver, RewrittenInPlace, Removed, Added };

struct ChangeRow {
    const char *what;
    Change change;
};

const ChangeRow kChanges[] = {
    {"a new file renamed over the old (as wdf encode -f does)", Change::RenamedOver},
    {"the same file rewritten in place", Change::RewrittenInPlace},
    {"the file removed", Change::Removed},
    {"a file added", Change::Added},
};

// Polls stat until the size is want (-1: until the name is gone); false
// when it never is within 10 s.
bool StatReaches(const std::string &path, int64_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        struct stat st {};
        const int rc = ::stat(path.c_str(), &st);
        if (want < 0 ? rc != 0 && errno == ENOENT : rc == 0 && st.st_size == want) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(Changes, TheMountShowsEachFileAsItIsNow) {
    SKIP_WITHOUT_FUSE();
    const Bytes oldFile = MakeEncodedWdf(2, 44100, 16, 40, 4096, 1);
    const Bytes newFile = MakeEncodedWdf(1, 22050, 16, 7, 4096, 2);
    TempDir scratch;
    WriteHostFile(scratch.file("old.wdf"), oldFile);
    WriteHostFile(scratch.file("new.wdf"), newFile);
    const Bytes oldWav = *DecodedByTool(scratch.file("old.wdf"));
    const Bytes newWav = *DecodedByTool(scratch.file("new.wdf"));
    ASSERT_NE(oldWav.size(), newWav.size());

    for (const ChangeRow &row : kChanges) {
        SCOPED_TRACE(row.what);
        TempDir source;
        const std::string path = source.file("take.wdf");
        if (row.change != Change::Added) WriteHostFile(path, oldFile);
        Mount mount(source.path().string());
        ASSERT_TRUE(mount.ok()) << mount.error();
        const std::string shown = mount.path("take.wav");

        // A reader of the old file, part way through it.
        int oldReader = -1;
        Bytes oldStart(4096);
        if (row.change != Change::Added) {
            Bytes bytes;
            int err = 0;
            ASSERT_TRUE(ReadWhole(shown, &bytes, &err)) << std::strerror(err);
            ASSERT_TRUE(bytes == oldWav);
            oldReader = ::open(shown.c_str(), O_RDONLY);
            ASSERT_GE(oldReader, 0);
            ASSERT_EQ(::read(oldReader, oldStart.data(), oldStart.size()), 4096);
        } else {
            struct stat st {};
            ASSERT_NE(::stat(shown.c_str(), &st), 0);
        }

        switch (row.change) {
            case Change::RenamedOver:
                WriteHostFile(source.file(".take.tmp"), newFile);
                ASSERT_EQ(::rename(source.file(".take.tmp").c_str(), path.c_str()), 0);
                break;
            case Change::RewrittenInPlace: {
                const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, newFile.data(), newFile.size()), static_cast<ssize_t>(newFile.size()));
                ::close(fd);
                break;
            }
            case Change::Removed: ASSERT_EQ(::unlink(path.c_str()), 0); break;
            case Change::Added: WriteHostFile(path, newFile); break;
        }

        // An open at once sees the file as it is now, with its true size.
        if (row.change == Change::Removed) {
            errno = 0;
            EXPECT_LT(::open(shown.c_str(), O_RDONLY), 0);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_TRUE(StatReaches(shown, -1));
        } else {
            const int fd = ::open(shown.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(static_cast<size_t>(st.st_size), newWav.size());
            ::close(fd);
            Bytes bytes;
            int err = 0;
            ASSERT_TRUE(ReadWhole(shown, &bytes, &err)) << std::strerror(err);
            EXPECT_TRUE(bytes == newWav) << bytes.size() << " bytes, " << newWav.size() << " expected";
            EXPECT_TRUE(StatReaches(shown, static_cast<int64_t>(newWav.size())));
        }

        // The old reader: the old file to its end, or (for a file whose old
        // contents are gone) old bytes up to an I/O error; never new bytes.
        if (oldReader >= 0) {
            Bytes seen = oldStart;
            std::vector<uint8_t> buffer(8192);
            int err = 0;
            for (;;) {
                const ssize_t got = ::read(oldReader, buffer.data(), buffer.size());
                if (got < 0) err = errno;
                if (got <= 0) break;
                seen.insert(seen.end(), buffer.begin(), buffer.begin() + got);
            }
            ::close(oldReader);
            ASSERT_LE(seen.size(), oldWav.size());
            EXPECT_TRUE(std::equal(seen.begin(), seen.end(), oldWav.begin())) << "the old reader got other bytes";
            if (row.change == Change::RewrittenInPlace) {
                EXPECT_TRUE(seen.size() == oldWav.size() || err == EIO) << std::strerror(err);
            } else {
                EXPECT_EQ(err, 0) << std::strerror(err);
                EXPECT_EQ(seen.size(), oldWav.size());
            }
        }
    }
}

}  // namespace
}  // namespace wdftest
