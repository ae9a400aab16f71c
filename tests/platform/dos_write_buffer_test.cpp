// The write buffer of the "DOS " storage system: what is written is read
// back, positions and SEEK_END count the gathered bytes, every seek and the
// close leave them in the file, and a file system that refuses them makes
// the message that sent them fail, then every later write and the close.
// Full buffers are written by background writers that outlive the handles:
// many recordings at once, a handle passed between threads and a child of
// fork() get every byte to the file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mmio.h"
#include "test_paths.h"

namespace wdftest {
namespace {

constexpr LONG kBufferBytes = 256 * 1024;  // what the storage system gathers

HMMIO OpenDos(const std::string &name, ULONG flags) {
    MMIOINFO info{};
    info.fccIOProc = FOURCC_DOS;
    return mmioOpen(const_cast<char *>(name.c_str()), &info, flags);
}

std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::filesystem::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Bytes that tell their offset and the write that put them there.
std::string Pattern(size_t cb, unsigned write) {
    std::string bytes(cb, '\0');
    for (size_t i = 0; i < cb; ++i) bytes[i] = static_cast<char>((i * 7 + write * 13) & 0xFF);
    return bytes;
}

// The file as the calls should leave it: a string, grown with zeros where a
// write lands past the end.
struct FileModel {
    std::string bytes;
    size_t position = 0;

    void Write(const std::string &data) {
        if (bytes.size() < position + data.size()) bytes.resize(position + data.size(), '\0');
        bytes.replace(position, data.size(), data);
        position += data.size();
    }
    std::string Read(size_t cb) {
        const size_t take = position < bytes.size() ? std::min(cb, bytes.size() - position) : 0;
        std::string out = bytes.substr(std::min(position, bytes.size()), take);
        position += take;
        return out;
    }
};

// A seeded mix of small writes (the recording case), writes across the
// buffer's end, writes larger than the buffer, reads over bytes not yet
// sent, seeks (also past the end) and position queries, in a file opened
// for reading and writing. Every answer matches the model, and after every
// seek the host file holds exactly what the model holds.
TEST(DosWriteBuffer, InterleavedCallsSeeTheBytesWritten) {
    for (unsigned seed : {1U, 2U, 3U}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir dir;
        const std::string name = dir.file("mixed.bin");
        HMMIO h = OpenDos(name, MMIO_CREATE | MMIO_READWRITE);
        ASSERT_NE(h, nullptr);
        FileModel model;
        std::mt19937 rng(seed);
        auto draw = [&rng](size_t n) { return static_cast<size_t>(rng()) % n; };
        for (unsigned step = 0; step < 400; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const size_t kind = draw(20);
            if (kind < 12) {
                const size_t cb = kind < 9    ? 4096 + draw(64)
                                  : kind < 11 ? 1 + draw(100000)
                                              : static_cast<size_t>(kBufferBytes) + draw(5000);
                const std::string data = Pattern(cb, step);
                ASSERT_EQ(mmioWrite(h, data.data(), static_cast<LONG>(cb)), static_cast<LONG>(cb));
                model.Write(data);
            } else if (kind < 15) {
                const size_t cb = 1 + draw(9000);
                std::string got(cb, '\0');
                const LONG n = mmioRead(h, got.data(), static_cast<LONG>(cb));
                ASSERT_GE(n, 0);
                got.resize(static_cast<size_t>(n));
                ASSERT_EQ(got, model.Read(cb));
            } else if (kind < 17) {
                ASSERT_EQ(mmioSeek(h, 0, MMIO_SEEK_CUR), static_cast<LONG>(model.position));
                ASSERT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), static_cast<LONG>(model.bytes.size()));
                ASSERT_EQ(mmioSeek(h, static_cast<LONG>(model.position), MMIO_SEEK_SET),
                          static_cast<LONG>(model.position));
            } else {
                // Anywhere in the file, now and then a little past its end.
                const size_t target = draw(model.bytes.size() + 3000);
                ASSERT_EQ(mmioSeek(h, static_cast<LONG>(target), MMIO_SEEK_SET), static_cast<LONG>(target));
                model.position = target;
                ASSERT_EQ(ReadHostFile(name), model.bytes) << "a seek leaves every byte written in the file";
            }
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
        EXPECT_EQ(ReadHostFile(name), model.bytes);
    }
}

// A recording as the IOProc makes it: the header's place, small writes,
// then the header rewritten at offset 0 and the position sent back to the
// end. Positions answer as if every byte were in the file.
TEST(DosWriteBuffer, ARecordingEndsWithItsHeaderAndEveryBlock) {
    TempDir dir;
    const std::string name = dir.file("recording.bin");
    HMMIO h = OpenDos(name, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    FileModel model;
    const std::string placeholder(44, '\0');
    ASSERT_EQ(mmioWrite(h, placeholder.data(), 44), 44);
    model.Write(placeholder);
    for (unsigned block = 0; block < 300; ++block) {
        const std::string data = Pattern(1296, block);
        ASSERT_EQ(mmioWrite(h, data.data(), 1296), 1296);
        model.Write(data);
    }
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_CUR), static_cast<LONG>(model.bytes.size()));
    ASSERT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), 0);
    model.position = 0;
    const std::string header = Pattern(44, 999);
    ASSERT_EQ(mmioWrite(h, header.data(), 44), 44);
    model.Write(header);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), static_cast<LONG>(model.bytes.size()));
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(ReadHostFile(name), model.bytes);
}

// /dev/full takes no byte: every write fails with ENOSPC. Writes are
// accepted into the buffer; the message that sends them to the file fails
// with MMIOERR_WRITE_FAILED, and so does every later write and the close.
TEST(DosWriteBuffer, AFullDiskFailsTheMessageThatFlushesAndEveryWriteAfter) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "this host has no /dev/full";
    enum class Flush { kSeek, kQuery, kRead, kFillingWrite, kClose };
    struct Case {
        const char *label;
        Flush flush;
    };
    const Case cases[] = {
        {"a seek", Flush::kSeek},
        {"a position query", Flush::kQuery},
        {"a read", Flush::kRead},
        {"the write that finds the buffer full", Flush::kFillingWrite},
        {"the close", Flush::kClose},
    };
    const std::string block = Pattern(4096, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        HMMIO h = OpenDos("/dev/full", MMIO_READWRITE);
        if (h == nullptr) GTEST_SKIP() << "/dev/full cannot be opened for writing here";
        ASSERT_EQ(mmioWrite(h, block.data(), 4096), 4096) << "gathered, not yet sent";
        LONG lAnswer = 0;
        char buf[16];
        switch (c.flush) {
            case Flush::kSeek: lAnswer = mmioSeek(h, 0, MMIO_SEEK_SET); break;
            case Flush::kQuery: lAnswer = mmioSeek(h, 0, MMIO_SEEK_CUR); break;
            case Flush::kRead: lAnswer = mmioRead(h, buf, sizeof buf); break;
            case Flush::kFillingWrite: {
                // A full buffer goes to the file when the next write finds
                // no room; its failure is answered by that write or, when
                // the buffer is written while the next one fills, by the
                // write that finds the next one full.
                LONG put = 4096;
                while (put < 3 * kBufferBytes && (lAnswer = mmioWrite(h, block.data(), 4096)) == 4096) put += 4096;
                EXPECT_GE(put, kBufferBytes) << "refused before the buffer was full";
                EXPECT_LE(put, 2 * kBufferBytes) << "a lost buffer was not reported by the next one";
                break;
            }
            case Flush::kClose: break;
        }
        if (c.flush == Flush::kClose) {
            EXPECT_EQ(mmioClose(h, 0), static_cast<USHORT>(MMIOERR_WRITE_FAILED));
            continue;
        }
        EXPECT_EQ(lAnswer, MMIO_ERROR);
        EXPECT_EQ(mmioGetLastError(h), MMIOERR_WRITE_FAILED);
        EXPECT_EQ(mmioWrite(h, block.data(), 16), MMIO_ERROR) << "no write succeeds after bytes were lost";
        EXPECT_EQ(mmioWrite(h, block.data(), kBufferBytes), MMIO_ERROR) << "nor one too large to gather";
        EXPECT_EQ(mmioClose(h, 0), static_cast<USHORT>(MMIOERR_WRITE_FAILED)) << "nor the close";
    }
}

// Restores the file size limit and SIGXFSZ when the test ends.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t cbLimit) {
        fSet_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0 && (saved_.rlim_max == RLIM_INFINITY || saved_.rlim_max >= cbLimit);
        if (!fSet_) return;
        previous_ = std::signal(SIGXFSZ, SIG_IGN);  // past the limit, writes fail with EFBIG
        rlimit limit = saved_;
        limit.rlim_cur = cbLimit;
        fSet_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (!fSet_) return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool set() const { return fSet_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
    bool fSet_ = false;
};

// A file system that takes part of a flush (here a file size limit in the
// middle of the second buffer): the file keeps exactly the bytes before the
// limit, the failure is answered once the bytes are sent, nothing succeeds
// after it, and SEEK_END names the file's true size.
TEST(DosWriteBuffer, AFlushTakenInPartLeavesTheFileAsTheHostLeftIt) {
    constexpr LONG kLimit = 300000;
    TempDir dir;
    const std::string name = dir.file("limited.bin");
    FileModel model;
    std::vector<LONG> answers;
    USHORT usClose = 0;
    LONG lEnd = 0;
    {
        FileSizeLimit limit(kLimit);
        if (!limit.set()) GTEST_SKIP() << "the file size limit cannot be set here";
        HMMIO h = OpenDos(name, MMIO_CREATE | MMIO_READWRITE);
        ASSERT_NE(h, nullptr);
        for (unsigned block = 0; block < 200; ++block) {
            const std::string data = Pattern(4096, block);
            answers.push_back(mmioWrite(h, data.data(), 4096));
            if (answers.back() == 4096) model.Write(data);
        }
        lEnd = mmioSeek(h, 0, MMIO_SEEK_END);
        usClose = mmioClose(h, 0);
    }
    const auto firstFailure = std::find(answers.begin(), answers.end(), MMIO_ERROR);
    ASSERT_NE(firstFailure, answers.end()) << "819200 bytes were written past a limit of 300000";
    EXPECT_GE(firstFailure - answers.begin(), kLimit / 4096) << "bytes before the limit were refused";
    EXPECT_TRUE(std::all_of(firstFailure, answers.end(), [](LONG a) { return a == MMIO_ERROR; }))
        << "a write succeeded after bytes were lost";
    EXPECT_EQ(lEnd, kLimit) << "the end is that of the file";
    EXPECT_EQ(usClose, static_cast<USHORT>(MMIOERR_WRITE_FAILED));
    EXPECT_EQ(ReadHostFile(name), model.bytes.substr(0, kLimit));
}

// Bytes are in the file when the close answers: another reader sees every
// one of them, whatever the sizes of the writes.
TEST(DosWriteBuffer, CloseLeavesEveryByteInTheFile) {
    struct Case {
        const char *label;
        size_t cbWrite;
        unsigned writes;
    };
    const Case cases[] = {
        {"one byte", 1, 1},
        {"less than the buffer", 4096, 10},
        {"exactly the buffer", 4096, 64},
        {"several buffers and a tail", 4096, 200},
        {"pieces that do not divide the buffer", 3000, 300},
        {"writes larger than the buffer", 300000, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string name = dir.file("closed.bin");
        HMMIO h = OpenDos(name, MMIO_CREATE | MMIO_WRITE);
        ASSERT_NE(h, nullptr);
        FileModel model;
        for (unsigned i = 0; i < c.writes; ++i) {
            const std::string data = Pattern(c.cbWrite, i);
            ASSERT_EQ(mmioWrite(h, data.data(), static_cast<LONG>(data.size())), static_cast<LONG>(data.size()));
            model.Write(data);
        }
        ASSERT_EQ(mmioClose(h, 0), 0);
        EXPECT_EQ(ReadHostFile(name), model.bytes);
    }
}

// Records blocks of pieceBytes through a new handle; true when every write
// and the close succeeded and the file holds exactly what was written.
bool RecordAndCheck(const std::string &name, unsigned seed, size_t pieceBytes, unsigned pieces) {
    HMMIO h = OpenDos(name, MMIO_CREATE | MMIO_WRITE);
    if (h == nullptr) return false;
    FileModel model;
    bool fAllTaken = true;
    for (unsigned i = 0; i < pieces; ++i) {
        const std::string data = Pattern(pieceBytes, seed * 1000 + i);
        fAllTaken = fAllTaken && mmioWrite(h, data.data(), static_cast<LONG>(pieceBytes)) == static_cast<LONG>(pieceBytes);
        model.Write(data);
    }
    return mmioClose(h, 0) == 0 && fAllTaken && ReadHostFile(name) == model.bytes;
}

// Eight threads record several files each, one after another, so that
// writers are taken, given back and taken again by others.
TEST(DosWriteBuffer, ManyRecordingsAtOnceKeepTheirBytesApart) {
    constexpr unsigned kThreads = 8;
    constexpr unsigned kFilesEach = 4;
    TempDir dir;
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned f = 0; f < kFilesEach; ++f) {
                const std::string name = dir.file("rec-" + std::to_string(t) + "-" + std::to_string(f));
                good[t] += RecordAndCheck(name, t * 10 + f, 1296 + t, 600) ? 1 : 0;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], static_cast<int>(kFilesEach)) << "thread " << t;
}

// A handle belongs to no thread: written on one, sought and closed on
// others, while a buffer is on its way to the file.
TEST(DosWriteBuffer, AHandlePassedBetweenThreadsLosesNothing) {
    TempDir dir;
    const std::string name = dir.file("passed.bin");
    HMMIO h = OpenDos(name, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    FileModel model;
    auto writeSome = [&](unsigned from) {
        for (unsigned i = from; i < from + 150; ++i) {
            const std::string data = Pattern(4000, i);
            if (mmioWrite(h, data.data(), 4000) == 4000) model.Write(data);
        }
    };
    std::thread(writeSome, 0).join();
    std::thread(writeSome, 150).join();
    LONG lEnd = -1;
    std::thread([&] { lEnd = mmioSeek(h, 0, MMIO_SEEK_END); }).join();
    EXPECT_EQ(lEnd, 300 * 4000);
    std::thread(writeSome, 300).join();
    USHORT usClose = 1;
    std::thread([&] { usClose = mmioClose(h, 0); }).join();
    EXPECT_EQ(usClose, 0);
    EXPECT_EQ(model.bytes.size(), 450U * 4000) << "every write was taken";
    EXPECT_EQ(ReadHostFile(name), model.bytes);
}

// A child of fork() has none of its parent's writer threads, though the
// parent left one idle: it records with writers of its own. A child that
// waits for a writer that does not exist is ended by the alarm.
TEST(DosWriteBuffer, AChildOfForkRecordsWithWritersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with threads";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with threads";
#endif
#endif
    TempDir dir;
    ASSERT_TRUE(RecordAndCheck(dir.file("parent.bin"), 1, 4096, 200));
    const std::string childName = dir.file("child.bin");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        _exit(RecordAndCheck(childName, 2, 4096, 200) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(RecordAndCheck(dir.file("parent-after.bin"), 3, 4096, 200)) << "the parent's writers still serve it";
}

}  // namespace
}  // namespace wdftest
