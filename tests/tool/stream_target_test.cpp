// Outputs that are not regular files: a FIFO (or a device such as
// /dev/null) is written in place, never replaced by a renamed file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

Bytes DrainFifo(const std::string &path) {
    Bytes bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    return bytes;
}

TEST(StreamTarget, DecodeIntoAFifoKeepsTheFifo) {
    TempDir dir;
    const std::string input = std::string(WDF_SOURCE_DIR) + "/samples/tones.wdf";
    const std::string fifo = dir.file("out.raw");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "with -f" : "without -f");
        Bytes received;
        std::thread reader([&] { received = DrainFifo(fifo); });
        std::vector<std::string> args = {"decode", input, "-o", fifo, "-q"};
        if (force) args.push_back("-f");
        ToolRun run = RunTool(args);
        // Should the tool not have opened the FIFO, release the reader.
        int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) ::close(unblock);
        reader.join();

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "the FIFO was replaced";
        EXPECT_EQ(received, DecodeFileBlocks(ReadHostFile(input), 2, 16));
        EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
    }
}

TEST(StreamTarget, EncodeRefusesAFifo) {
    TempDir dir;
    const std::string fifo = dir.file("out.wdf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string input = std::string(WDF_SOURCE_DIR) + "/samples/tones.wav";
    std::thread reader([&] { DrainFifo(fifo); });
    ToolRun run = RunTool({"encode", input, "-o", fifo, "-q"});
    int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
    reader.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

}  // namespace
}  // namespace wdftest
