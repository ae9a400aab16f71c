#include "job_runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

namespace wdftool {

namespace {

// Guards the terminal: reports, error lines and the progress bar.
std::mutex g_printLock;
bool g_barShown = false;

void ClearBarLocked() {
    if (g_barShown) {
        std::fputs("\r\033[K", stderr);
        g_barShown = false;
    }
}

// Draws a bar after a short delay, only on a terminal.
class ProgressBar {
public:
    ProgressBar(const std::vector<std::atomic<uint64_t>> &done, uint64_t total, size_t files,
                const std::atomic<size_t> &finished)
        : done_(done), total_(total), files_(files), finished_(finished) {}

    void Start() { thread_ = std::thread([this] { Run(); }); }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(stopLock_);
            fStop_ = true;
        }
        stopCv_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(g_printLock);
        ClearBarLocked();
        std::fflush(stderr);
    }

private:
    void Run() {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(stopLock_);
        if (stopCv_.wait_for(lock, 700ms, [this] { return fStop_; })) return;
        do {
            Draw();
        } while (!stopCv_.wait_for(lock, 150ms, [this] { return fStop_; }));
    }

    void Draw() {
        uint64_t sum = 0;
        for (const auto &d : done_) sum += d.load(std::memory_order_relaxed);
        const double fraction = total_ == 0 ? 0.0 : std::min(1.0, static_cast<double>(sum) / static_cast<double>(total_));
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(fraction * kWidth);
        char line[128];
        std::snprintf(line, sizeof line, "\r[%.*s%.*s] %3d%%  %zu/%zu files", filled,
                      "##############################", kWidth - filled, "                              ",
                      static_cast<int>(fraction * 100), finished_.load(), files_);
        std::lock_guard<std::mutex> print(g_printLock);
        std::fputs(line, stderr);
        std::fflush(stderr);
        g_barShown = true;
    }

    const std::vector<std::atomic<uint64_t>> &done_;
    uint64_t total_;
    size_t files_;
    const std::atomic<size_t> &finished_;
    std::thread thread_;
    std::mutex stopLock_;
    std::condition_variable stopCv_;
    bool fStop_ = false;
};

}  // namespace

int RunFileTasks(const std::vector<FileTask> &tasks, const std::vector<std::string> &names,
                 const std::vector<uint64_t> &workSizes, const JobOptions &options) {
    const size_t n = tasks.size();
    unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1U, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(n, 1)));

    std::vector<std::atomic<uint64_t>> progress(n);
    std::vector<FileReport> reports(n);
    std::vector<bool> done(n, false);
    std::mutex doneLock;
    std::condition_variable doneCv;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};

    uint64_t total = 0;
    for (uint64_t w : workSizes) total += w;
    ProgressBar bar(progress, total, n, finished);
    const bool fBar = !options.fQuiet && ::isatty(STDERR_FILENO);
    if (fBar) bar.Start();

    auto runOne = [&](size_t i) {
        FileReport report;
        try {
            report = tasks[i](progress[i]);
        } catch (const ToolError &e) {
            report.status = e.status();
            report.err += "wdf: " + names[i] + ": " + e.what() + "\n";
        } catch (const std::bad_alloc &) {
            report.status = kExitError;
            report.err += "wdf: " + names[i] + ": not enough memory\n";
        } catch (const std::exception &e) {
            report.status = kExitError;
            report.err += "wdf: " + names[i] + ": " + e.what() + "\n";
        }
        finished.fetch_add(1);
        std::lock_guard<std::mutex> lock(doneLock);
        reports[i] = std::move(report);
        done[i] = true;
        doneCv.notify_all();
    };
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) runOne(i);
    };

    int status = kExitOk;
    size_t printed = 0;
    // Prints the reports that are ready, in order; with fWait, all of them.
    auto printReady = [&](bool fWait) {
        while (printed < n) {
            FileReport report;
            {
                std::unique_lock<std::mutex> lock(doneLock);
                if (!done[printed]) {
                    if (!fWait) return;
                    doneCv.wait(lock, [&] { return done[printed]; });
                }
                report = std::move(reports[printed]);
            }
            status = WorseStatus(status, report.status);
            std::lock_guard<std::mutex> lock(g_printLock);
            ClearBarLocked();
            std::fflush(stderr);
            if (!report.out.empty()) {
                std::fputs(report.out.c_str(), stdout);
                std::fflush(stdout);
            }
            if (!report.err.empty()) std::fputs(report.err.c_str(), stderr);
            std::fflush(stderr);
            ++printed;
        }
    };

    std::vector<std::thread> threads;
    if (jobs == 1) {
        for (size_t i = 0; i < n; ++i) {
            runOne(i);
            printReady(false);
        }
    } else {
        for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);
        printReady(true);
    }
    for (std::thread &t : threads) t.join();
    if (fBar) bar.Stop();
    return status;
}

}  // namespace wdftool
