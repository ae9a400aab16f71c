// The progress bar on a terminal (a pseudo-terminal here), and what an
// interrupted run still prints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Contains(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

size_t Columns(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// A pseudo-terminal whose other side takes the tool's standard error.
struct Terminal {
    int master = -1;
    std::string slaveName;
    std::string seen;  // everything the tool drew

    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slaveName = ptsname(master);
    }
    ~Terminal() {
        if (master >= 0) close(master);
    }
    bool ok() const { return !slaveName.empty(); }
    void SetWidth(unsigned short columns) const {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = columns;
        ioctl(master, TIOCSWINSZ, &ws);
    }
    // Reads what is there, waiting up to a moment for it.
    void Pump() {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) return;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
};

// The bar's drawings in text from `from` on: the pieces between carriage
// returns, without the erase-to-end sequence, the ones that hold a bar.
std::vector<std::string> Drawings(const std::string &text, size_t from) {
    std::vector<std::string> lines;
    size_t at = text.find('\r', from);
    while (at != std::string::npos) {
        const size_t next = text.find('\r', at + 1);
        std::string piece = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t erase = piece.find("\033[K");
        if (erase != std::string::npos) piece.erase(erase);
        if (Contains(piece, "file")) lines.push_back(piece);
        at = next;
    }
    return lines;
}

TEST(Progress, TheBarFitsTheTerminalNamesTheFileTellsTheTimeLeftAndFollowsAResize) {
    Terminal terminal;
    if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal on this host";
    terminal.SetWidth(60);
    TempDir dir;
    // 30 s of audio, decoded into a FIFO read at a pace: the decode takes
    // a few seconds, long enough for the bar and its estimate.
    WriteWav(dir.file("in.wav"), 2, 44100, 16, MakePcm(16, 2, 30 * 44100 * 4, 5));
    const std::string wdf = dir.file("long-recording.wdf");
    ASSERT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", wdf}).status, 0);
    const std::string fifo = dir.file("out.raw");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> fHurry{false};
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char buffer[16384];
        while (read(fd, buffer, sizeof buffer) > 0) {
            if (!fHurry) std::this_thread::sleep_for(8ms);
        }
        close(fd);
    });
    const pid_t pid = StartTool({"decode", wdf, "-o", fifo}, "", terminal.slaveName);

    auto waitFor = [&](size_t from, auto holds) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            terminal.Pump();
            if (holds(Drawings(terminal.seen, from))) return true;
        }
        return false;
    };
    const bool fNamed = waitFor(0, [](const std::vector<std::string> &lines) {
        return !lines.empty() && Contains(lines.back(), "left") && Contains(lines.back(), "long-recording.wdf");
    });
    EXPECT_TRUE(fNamed) << "no bar with the time left and the file's name: " << terminal.seen.substr(0, 300);
    for (const std::string &line : Drawings(terminal.seen, 0)) {
        EXPECT_LE(Columns(line), 59U) << line;
        EXPECT_TRUE(Contains(line, "0/1 file")) << line;
    }
    // Narrower: the next drawings follow.
    const size_t mark = terminal.seen.size();
    terminal.SetWidth(36);
    const bool fFollowed = waitFor(mark, [](const std::vector<std::string> &lines) { return lines.size() >= 3; });
    EXPECT_TRUE(fFollowed);
    const std::vector<std::string> narrow = Drawings(terminal.seen, mark);
    // The first may have been drawn before the change.
    for (size_t i = 1; i < narrow.size(); ++i) EXPECT_LE(Columns(narrow[i]), 35U) << narrow[i];

    fHurry = true;
    int status = -1;
    std::thread waiter([&] { status = WaitTool(pid); });
    while (true) {
        terminal.Pump();
        if (kill(pid, 0) != 0) break;
    }
    waiter.join();
    reader.join();
    EXPECT_EQ(status, 0);
}

// Interrupted, a run prints the reports of the files that had finished
// while an earlier one was still running.
TEST(Progress, AnInterruptedRunStillPrintsTheReportsOfFinishedFiles) {
    TempDir dir;
    const std::string clean = std::string(WDF_SOURCE_DIR) + "/samples/tones.wdf";
    fs::copy_file(clean, dir.file("stall.wdf"));
    std::vector<Bytes> blocks{EncodeBlock(MakePcm(16, 2, 4096, 1), 2, 16), MakeBlock({"XXXX", 0, 0, 8, 2}, Bytes(10))};
    WriteHostFile(dir.file("damaged.wdf"), MakeWdfFile(2, 44100, 16, blocks));
    fs::create_directory(dir.file("out"));
    // The first output is a FIFO no one reads: its decode waits there.
    ASSERT_EQ(mkfifo(dir.file("out/stall.wav").c_str(), 0600), 0);
    const pid_t pid = StartTool({"decode", "-j", "2", dir.file("stall.wdf"), dir.file("damaged.wdf"), "-o",
                                 dir.file("out") + "/"},
                                dir.file("stdout"), dir.file("stderr"));
    bool fFinished = false;
    for (int i = 0; i < 3000 && !fFinished; ++i) {
        fFinished = fs::exists(dir.file("out/damaged.wav"));
        if (!fFinished) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fFinished) << "the second file was not decoded";
    // Its report waits for the first file's; the file is committed just
    // before the report is handed over.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Contains(ReadText(dir.file("stderr")), "damaged.wdf")) << "printed before its turn";
    kill(pid, SIGINT);
    EXPECT_EQ(WaitTool(pid), 128 + SIGINT);
    const std::string err = ReadText(dir.file("stderr"));
    EXPECT_TRUE(Contains(err, "damaged.wdf: block 1 at offset")) << err;
    EXPECT_TRUE(Contains(err, "damaged.wdf: damaged; decoded what could be read")) << err;
    EXPECT_TRUE(Contains(err, "wdf: interrupted")) << err;
    EXPECT_LT(err.find("damaged.wdf"), err.find("interrupted")) << err;
    EXPECT_TRUE(TempLeftovers(dir.file("out")).empty());
}

}  // namespace
}  // namespace wdftest
