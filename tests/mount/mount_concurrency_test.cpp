// Several programs reading several files at once, from many threads.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "mount_harness.h"

namespace wdftest {
namespace {

struct CacheRow {
    const char *what;
    // Kept as text because it goes straight onto the command line as the value of --cache.
    const char *cacheMb;
};

// A cache smaller than one file makes readers decode, evict and decode
// again the same blocks at once.
const CacheRow kCaches[] = {{"a cache far smaller than the files", "1"}, {"the default cache", "64"}};

TEST(Concurrency, SixteenReadersAcrossEightFilesGetEveryByteRight) {
    SKIP_WITHOUT_FUSE();
    struct FileShape {
        uint16_t channels, bits;
        uint32_t rate;
        size_t blocks, blockBytes;
    };
    // Block sizes run from 256 bytes to 1 MiB, so one read may touch hundreds of small blocks or
    // lie inside a single large one.
    const FileShape shapes[8] = {{2, 16, 44100, 120, 4096},  {1, 16, 22050, 200, 2048}, {2, 8, 11025, 90, 4096},
                               {1, 8, 8000, 150, 1000},    {2, 16, 48000, 40, 65536}, {2, 16, 44100, 600, 256},
                               {1, 16, 44100, 3, 1 << 20}, {2, 8, 22050, 70, 8192}};
    TempDir source;
    std::vector<Bytes> expected;
    for (size_t i = 0; i < 8; ++i) {
        const FileShape &s = shapes[i];
        const std::string path = source.file("f" + std::to_string(i) + ".wdf");
        WriteHostFile(path, MakeEncodedWdf(s.channels, s.rate, s.bits, s.blocks, s.blockBytes, static_cast<uint32_t>(i * 1000)));
        // Filled before any reader starts and only read afterwards, so the threads share it
        // without a lock.
        expected.push_back(*DecodedByTool(path));
    }
    for (const CacheRow &row : kCaches) {
        SCOPED_TRACE(row.what);
        Mount mount(source.path().string(), {"--cache", row.cacheMb});
        ASSERT_TRUE(mount.ok()) << mount.error();
        std::atomic<int> wrong{0};
        std::mutex firstMutex;
        std::string first;
        auto fail = [&](const std::string &what) {
            // The increment returns the old count, so exactly one thread sees 0 and stores its
            // message; later failures are only counted.
            if (wrong++ == 0) {
                std::lock_guard<std::mutex> lock(firstMutex);
                first = what;
            }
        };
        std::vector<std::thread> readers;
        for (unsigned t = 0; t < 16; ++t) {
            // t is copied because the loop changes it while threads start; what is captured by
            // reference outlives them, as they are joined below.
            readers.emplace_back([&, t] {
                // A seed of its own gives each reader a different but repeatable series of reads;
                // only the interleaving varies between runs.
                std::mt19937_64 random(t * 7919 + 1);
                int fds[8];
                // A failed open leaves -1 here, and the reads on it then count as wrong.
                for (int i = 0; i < 8; ++i) fds[i] = ::open(mount.path("f" + std::to_string(i) + ".wav").c_str(), O_RDONLY);
                std::vector<uint8_t> buffer(256 * 1024);
                for (int n = 0; n < 150; ++n) {
                    const size_t file = random() % 8;
                    const Bytes &want = expected[file];
                    // Half the readers read whole stretches in order, as players do.
                    const bool fInOrder = t % 2 == 0;
                    uint64_t offset = random() % want.size();
                    const size_t length = fInOrder ? 64 * 1024 : 1 + random() % buffer.size();
                    // Readers in order take up to 8 x 64 KiB = 512 KiB from a random start; the
                    // others make one read of 1 to 262144 bytes.
                    for (int step = 0; step < (fInOrder ? 8 : 1) && offset < want.size(); ++step) {
                        const ssize_t got = ::pread(fds[file], buffer.data(), length, static_cast<off_t>(offset));
                        // A read may be short only at the end of the file: with 100 bytes left, a
                        // 64 KiB read must return exactly 100.
                        const size_t expect = std::min<uint64_t>(length, want.size() - offset);
                        // The count is compared first, so a got of -1 never reaches std::equal as
                        // a length.
                        if (got != static_cast<ssize_t>(expect) ||
                            !std::equal(buffer.begin(), buffer.begin() + got, want.begin() + static_cast<long>(offset))) {
                            fail("f" + std::to_string(file) + ".wav: " + std::to_string(length) + " bytes at " +
                                 std::to_string(offset) + " gave " + std::to_string(got) + " bytes, or other bytes");
                        }
                        offset += expect;
                    }
                }
                for (int fd : fds) ::close(fd);
            });
        }
        for (std::thread &reader : readers) reader.join();
        // first is read without the lock because the joins above have ended all the threads that
        // could write it.
        EXPECT_EQ(wrong.load(), 0) << first;
        // A wait of 0 that gives -1 means the daemon is still running after the load.
        EXPECT_EQ(mount.WaitForExit(0), -1) << "the daemon ended: " << mount.log();
    }
}

}  // namespace
}  // namespace wdftest
