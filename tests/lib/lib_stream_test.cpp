// Streams that cannot seek: callbacks without seek, and host FIFOs by
// path. Reads go forward only and deliver what the read path delivers;
// seeks are refused with WDF_ERR_NOT_SEEKABLE; the length is known once
// the end was read. A recording into a FIFO keeps its first header. And
// handles on several threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_helpers.h"
#include "test_paths.h"

namespace wdflibtest {
namespace {

TEST(LibStream, ForwardOnlyCallbacksReadWhatTheReadPathDelivers) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes expected = ReadPathPcm(file.bytes);
        MemoryIo io;
        io.data = file.bytes;
        // false leaves out the seek callback, which is what makes the library treat the stream as
        // forward only.
        const wdf_io callbacks = MemoryIo::Callbacks(false);
        Handle h;
        ASSERT_EQ(wdf_open_io(h, &callbacks, &io), WDF_OK) << wdf_last_message(h);
        wdf_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        EXPECT_EQ(info.seekable, 0);
        EXPECT_EQ(info.length_known, 0);
        // With length_known at 0, a count of 0 frames means not yet known, not an empty file.
        EXPECT_EQ(info.frames, 0u);
        EXPECT_EQ(info.channels, file.channels);
        EXPECT_EQ(info.bits, file.bits);

        wdf_block block{};
        block.struct_size = sizeof block;
        EXPECT_EQ(wdf_get_block(h, 0, &block), WDF_ERR_NOT_SEEKABLE);
        // Seeking to where the stream already stands needs no movement, so it succeeds even here.
        EXPECT_EQ(wdf_seek(h, 0), 0) << "the current position";
        // Uneven read sizes make reads start and stop inside blocks; the joined result must not
        // depend on them.
        const Bytes all = ReadAllPcm(h, {7, 1000, 1, 4097});
        EXPECT_EQ(all, expected);
        // Fetched again because info is a copy taken before the end was reached.
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        EXPECT_EQ(info.length_known, 1) << "the end was read";
        EXPECT_EQ(info.frames, expected.size() / file.FrameBytes());
        // In a file without frames, 0 is also the end and so the current position, and the seek
        // would rightly succeed.
        if (info.frames > 0) {
            EXPECT_EQ(wdf_seek(h, 0), -1);
            EXPECT_EQ(wdf_last_error(h), WDF_ERR_NOT_SEEKABLE);
        }
        EXPECT_EQ(wdf_seek(h, info.frames), static_cast<int64_t>(info.frames));
        EXPECT_EQ(wdf_close(h, nullptr), WDF_OK);
    }
}

TEST(LibStream, ForwardOnlyStreamsRefuseSeeksWithAClearError) {
    const TestFile file = ReadCases()[3];
    MemoryIo io;
    io.data = file.bytes;
    const wdf_io callbacks = MemoryIo::Callbacks(false);
    Handle h;
    ASSERT_EQ(wdf_open_io(h, &callbacks, &io), WDF_OK);
    // Room for 100 frames of up to two channels; wdf_read_int16 counts frames, not samples.
    int16_t samples[200];
    ASSERT_EQ(wdf_read_int16(h, samples, 100), 100);
    // Frames 99 and 101 are the direct neighbours of position 100. Targets ahead are refused too:
    // the library does not read and drop frames to get there.
    for (uint64_t target : {uint64_t{0}, uint64_t{99}, uint64_t{101}, uint64_t{5000}}) {
        EXPECT_EQ(wdf_seek(h, target), -1) << target;
        EXPECT_EQ(wdf_last_error(h), WDF_ERR_NOT_SEEKABLE);
        EXPECT_STREQ(wdf_last_message(h), "a stream read forward only cannot seek");
        EXPECT_EQ(wdf_tell(h), 100);
    }
    EXPECT_EQ(wdf_seek(h, 100), 100);
}

// A FIFO in a fresh folder, or a skip when the host has none.
std::string MakeFifo(const wdftest::TempDir &dir) {
    const std::string path = dir.file("pipe");
    // The empty string tells the caller to skip; GTEST_SKIP has to stand in the test body to end
    // the test.
    if (::mkfifo(path.c_str(), 0600) != 0) return "";
    return path;
}

TEST(LibStream, HostFifoByPathIsReadForwardOnly) {
    wdftest::TempDir dir;
    const std::string fifo = MakeFifo(dir);
    if (fifo.empty()) GTEST_SKIP() << "this host cannot make a FIFO (mkfifo failed)";
    const TestFile file = ReadCases()[6];  // damaged: every kind of stop
    const Bytes expected = ReadPathPcm(file.bytes);
    // A reader that stops early must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    // Opening a FIFO for writing blocks until somebody opens it for reading, so the writer needs a
    // thread of its own while this one opens the other end. It uses fifo and file by reference.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        // In small pieces, so that reads meet a pipe that has not all yet.
        for (size_t at = 0; at < file.bytes.size(); at += 97) {
            // The last piece is whatever remains: 1000 bytes go out as ten pieces of 97 and one of
            // 30.
            const size_t n = std::min<size_t>(97, file.bytes.size() - at);
            // A blocking pipe takes a piece this small whole or not at all, so any other count is
            // an error, such as the reader having closed its end, and the loop stops.
            if (::write(fd, file.bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fd);
    });
    Handle h;
    const int status = wdf_open_path(h, fifo.c_str());
    EXPECT_EQ(status, WDF_OK) << wdf_last_message(h);
    if (status == WDF_OK) {
        wdf_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        EXPECT_EQ(info.seekable, 0);
        EXPECT_EQ(ReadAllPcm(h, {333}), expected);
        EXPECT_EQ(wdf_close(h, nullptr), WDF_OK);
    }
    writer.join();
}

TEST(LibStream, RecordingIntoAFifoKeepsTheFirstHeader) {
    wdftest::TempDir dir;
    const std::string fifo = MakeFifo(dir);
    if (fifo.empty()) GTEST_SKIP() << "this host cannot make a FIFO (mkfifo failed)";
    Bytes received;
    // Only this thread touches received until the join below, so it needs no lock. It has to run
    // before the recording is created, since each side's open waits for the other.
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // 0 means that the recording has closed its end of the pipe; a read error ends the
            // loop as well.
            if (got <= 0) break;
            received.insert(received.end(), buffer, buffer + got);
        }
        ::close(fd);
    });
    const Bytes pcm = wdftest::MakePcm(16, 2, 4 * 5000, 4);
    // The zeroed record leaves block_bytes and encoder_level at 0; the reference below, made with
    // 4096-byte blocks at level 0, shows what these have to amount to.
    wdf_format format{};
    format.struct_size = sizeof format;
    format.rate = 22050;
    format.channels = 2;
    format.bits = 16;
    Handle h;
    const int status = wdf_create_path(h, fifo.c_str(), &format);
    EXPECT_EQ(status, WDF_OK) << wdf_last_message(h);
    // The reader may still be waiting in its open, and the join would then never return; opening
    // the write end for a moment gives it an end of file.
    if (status != WDF_OK) {
        ::close(::open(fifo.c_str(), O_WRONLY));  // lets the reader go
        reader.join();
        return;
    }
    EXPECT_EQ(wdf_write_pcm(h, pcm.data(), 5000), 5000);
    // The 20000 bytes of PCM fill four blocks of 4096 and leave 3616 bytes for close to write.
    // Closing the pipe is also what ends the reader's loop.
    EXPECT_EQ(wdf_close(h, nullptr), WDF_OK) << wdf_last_message(h);
    // Must come before received is looked at: the join makes the reader's appends visible to this
    // thread.
    reader.join();
    const Bytes reference = RecordThroughMmio(pcm, 2, 22050, 16, 4096, 0);
    // Fatal on a mismatch, because the slices and the header field below rely on the size.
    ASSERT_EQ(received.size(), reference.size());
    // The 44 header bytes are left out: the reference's header was completed at the end, which a
    // pipe that cannot go back does not allow.
    EXPECT_EQ(Slice(received, 44, received.size()), Slice(reference, 44, reference.size()));
    EXPECT_EQ(wdftest::GetLe32At(received, 40), 0u) << "the header written first";
}

// Handles on many threads at once, from the very first open of the
// process: the storage system's installation and the handles must not
// race.
TEST(LibStream, HandlesOnSeveralThreadsAreIndependent) {
    const std::vector<TestFile> files = ReadCases();
    std::vector<Bytes> expected;
    // Decoded before the threads start; from then on they only read files and expected, so sharing
    // both without a lock is sound.
    for (const TestFile &f : files) expected.push_back(ReadPathPcm(f.bytes));
    // The threads count failures here instead of asserting; the test thread checks the sum once
    // all are joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop changes it while earlier threads still run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Neighbouring threads are one file apart, so several handles read the same bytes
                // at about the same time: thread 0 in round 1 and thread 1 in round 0 both take
                // file 1.
                const size_t i = static_cast<size_t>(t + round) % files.size();
                wdf_file *h = wdf_new();
                if (h == nullptr || wdf_open_memory(h, files[i].bytes.data(), files[i].bytes.size()) != WDF_OK) {
                    ++failures;
                    wdf_delete(h);
                    continue;
                }
                const uint32_t fb = files[i].FrameBytes();
                const uint64_t frames = expected[i].size() / fb;
                // Starting a third of the way in makes each handle seek as well as read: of 3000
                // frames it skips 1000 and compares the other 2000.
                const uint64_t start = frames / 3;
                Bytes got(static_cast<size_t>(frames - start) * fb);
                // The order matters: each step runs only if the one before it succeeded, and a
                // round adds at most one failure.
                if (wdf_seek(h, start) != static_cast<int64_t>(start) ||
                    wdf_read_pcm(h, got.data(), static_cast<size_t>(frames - start)) !=
                        static_cast<int64_t>(frames - start) ||
                    got != Slice(expected[i], static_cast<size_t>(start * fb), got.size())) {
                    ++failures;
                }
                wdf_delete(h);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace wdflibtest
