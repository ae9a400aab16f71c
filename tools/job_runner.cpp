/*
 * Hands task indexes to worker threads through one atomic counter, while the calling thread prints
 * finished reports in index order and a further thread redraws the progress bar. They meet in
 * RunState: a worker stores its report and sets done under doneLock, and the printer waits on
 * doneCv for the next index. With one job the calling thread runs and prints by turns. Reports and
 * the bar go out under g_printLock, which is taken before doneLock wherever both are held. g_run
 * leads the interrupt hook to the run, so it is cleared before that state dies.
 */
#include "job_runner.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

#include "safe_output.h"

namespace wdftool {

namespace {

// Guards the terminal: reports, error lines and the progress bar. Timed,
// so that the signal cleanup never waits for ever on a blocked print.
std::timed_mutex g_printLock;
// True while a bar stands on the terminal's current line; read and changed only under g_printLock.
bool g_barShown = false;
int g_stdoutErrno = 0;  // the first failed write to standard output, under g_printLock

// Goes back to the line's start and erases to its end, so that the next text does not land behind
// the bar. Without a bar it writes nothing, which keeps escape codes out of a redirected stderr.
void ClearBarLocked() {
    if (g_barShown) {
        std::fputs("\r\033[K", stderr);
        g_barShown = false;
    }
}

void WriteStandardOutputLocked(const std::string &text) {
    if (text.empty()) return;
    // Flushed at once, so that a full disk or closed pipe shows here, while errno still tells the
    // cause; EIO stands in when errno is 0. Later failures leave the first cause in place.
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) {
        if (g_stdoutErrno == 0) g_stdoutErrno = errno != 0 ? errno : EIO;
    }
}

// Display columns of UTF-8 text: one per character.
size_t Columns(const std::string &text) {
    size_t n = 0;
    // UTF-8 continuation bytes look like 10xxxxxx and are not counted, so a two-byte letter adds
    // one column.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The last `columns` characters of text, "..." in front when cut.
std::string TailToFit(const std::string &text, size_t columns) {
    if (Columns(text) <= columns) return text;
    if (columns <= 3) return std::string(columns, '.');
    size_t keep = columns - 3, at = text.size();
    // Walks back from the end and counts a character only at its first byte, so the cut never
    // splits one. With 10 columns, "recording.wdf" (13) keeps 7 characters and becomes
    // "...ing.wdf".
    while (at > 0 && keep > 0) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --keep;
    }
    return "..." + text.substr(at);
}

std::string Clock(double seconds) {
    // Rounds to the nearest second before splitting, so that 59.6 gives 1:00 and not 0:60; 3725
    // gives 1:02:05. The argument must not be negative, as the total is unsigned.
    const auto total = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
    }
    return text;
}

// Asks the terminal behind stderr, where the bar is drawn, then COLUMNS, then assumes 80. Called
// for each drawing, so a resized window is followed.
unsigned TerminalWidth() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    const char *psz = std::getenv("COLUMNS");
    const long columns = psz != nullptr ? std::strtol(psz, nullptr, 10) : 0;
    return columns > 0 && columns < 10000 ? static_cast<unsigned>(columns) : 80;
}

// What a run shares between its workers, its printer and the signal cleanup.
struct RunState {
    const std::vector<std::string> *names = nullptr;
    std::vector<FileReport> reports;
    std::vector<char> done, printed, started;
    std::mutex doneLock;
    std::condition_variable doneCv;
    std::atomic<size_t> finished{0};
};

// Non-null only while RunFileTasks is running; the hook reads it under g_printLock, the lock under
// which it is cleared.
std::atomic<RunState *> g_run{nullptr};

// The caller holds g_printLock. The flushes keep the order on a terminal that shows both streams:
// bar erased, then the report's output, then its errors.
void PrintReportLocked(FileReport &report) {
    ClearBarLocked();
    std::fflush(stderr);
    WriteStandardOutputLocked(report.out);
    if (!report.err.empty()) std::fputs(report.err.c_str(), stderr);
    std::fflush(stderr);
}

// On a termination signal: the reports of finished files not yet printed
// (their turn had not come), in input order.
void PrintFinishedOnInterrupt() {
    std::unique_lock<std::timed_mutex> print(g_printLock, std::chrono::seconds(1));
    if (!print.owns_lock()) return;
    RunState *run = g_run.load();
    if (run == nullptr) return;
    // Taken after g_printLock, as in printReady; the opposite order in one of them could deadlock.
    // It also keeps workers from storing a report during the loop.
    std::lock_guard<std::mutex> lock(run->doneLock);
    ClearBarLocked();
    for (size_t i = 0; i < run->reports.size(); ++i) {
        // The printed mark is shared with printReady, so a report goes out once, whichever of the
        // two comes first.
        if (run->done[i] && !run->printed[i]) {
            PrintReportLocked(run->reports[i]);
            run->printed[i] = 1;
        }
    }
}

// Draws a bar after a short delay, only on a terminal, at the terminal's
// width of the moment.
class ProgressBar {
public:
    ProgressBar(const std::vector<std::atomic<uint64_t>> &done, uint64_t total, RunState &run)
        : done_(done), total_(total), run_(run) {}

    void Start() {
        start_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        {
            // The flag is set under the lock that the waiting thread tests it with, so the wake-up
            // cannot fall between its test and its sleep.
            std::lock_guard<std::mutex> lock(stopLock_);
            fStop_ = true;
        }
        stopCv_.notify_all();
        if (thread_.joinable()) thread_.join();
        // Only after the join, when no further Draw can put the bar back.
        std::lock_guard<std::timed_mutex> lock(g_printLock);
        ClearBarLocked();
        std::fflush(stderr);
    }

private:
    void Run() {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(stopLock_);
        // A run that ends within 700 ms shows no bar at all. The wait gives stopLock_ up while
        // sleeping, but Draw runs with it held, so Stop waits for a drawing in progress.
        if (stopCv_.wait_for(lock, 700ms, [this] { return fStop_; })) return;
        do {
            Draw();
        } while (!stopCv_.wait_for(lock, 150ms, [this] { return fStop_; }));
    }

    void Draw() {
        uint64_t sum = 0;
        // Relaxed loads are enough: the counters only feed the display, and a slightly old sum
        // does no harm. The fraction is capped at 1 in case tasks count more than was announced.
        for (const auto &d : done_) sum += d.load(std::memory_order_relaxed);
        const double fraction = total_ == 0 ? 0.0 : std::min(1.0, static_cast<double>(sum) / static_cast<double>(total_));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // An estimate once a little of the work is done.
        const double left = fraction >= 0.01 && elapsed >= 1.0 ? elapsed * (1.0 - fraction) / fraction : -1.0;
        std::string name;
        {
            // Held only to pick the first file started but not done, and released before
            // g_printLock is taken below; keeping it would reverse the lock order of the printer.
            std::lock_guard<std::mutex> lock(run_.doneLock);
            for (size_t i = 0; i < run_.started.size(); ++i) {
                if (run_.started[i] && !run_.done[i]) {
                    name = std::filesystem::path((*run_.names)[i]).filename().string();
                    break;
                }
            }
        }
        const std::string line = ProgressLine(TerminalWidth(), fraction, run_.finished.load(), run_.reports.size(), left, name);
        std::lock_guard<std::timed_mutex> print(g_printLock);
        std::fputs(("\r" + line + "\033[K").c_str(), stderr);
        std::fflush(stderr);
        g_barShown = true;
    }

    const std::vector<std::atomic<uint64_t>> &done_;
    uint64_t total_;
    RunState &run_;
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
    std::mutex stopLock_;
    std::condition_variable stopCv_;
    bool fStop_ = false;
};

}  // namespace

// Example: width 80, half done, 3 of 10 files, 65 s left, name "a.wdf". The room is 79, the tail
// takes 28 and leaves 51; the name with its two spaces takes 7, and of the 44 left the bar gets
// its 30 cells, 15 of them filled.
std::string ProgressLine(unsigned width, double fraction, size_t finished, size_t files, double secondsLeft,
                         const std::string &name) {
    const size_t room = width > 1 ? width - 1 : 0;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    std::string tail = std::string(" ") + percent + "  " + std::to_string(finished) + "/" + std::to_string(files) +
                       (files == 1 ? " file" : " files");
    if (secondsLeft >= 0) tail += "  " + Clock(secondsLeft) + " left";
    // The name comes before the bar, as far as it leaves a bar of 10
    // cells and its brackets; the bar takes the rest, up to 30 cells.
    const size_t fixed = Columns(tail);
    size_t avail = room > fixed ? room - fixed : 0;
    std::string namePart;
    // With 12 columns or fewer there is no place for a bar, so the name may have them all. From 13
    // to 19 the name would get under 8 and is dropped in favour of the bar. The name part never
    // exceeds avail, so the subtraction below cannot wrap.
    const size_t nameRoom = avail > 12 ? avail - 12 : avail;
    if (!name.empty() && nameRoom >= 8) namePart = "  " + TailToFit(name, nameRoom - 2);
    avail -= Columns(namePart);
    const size_t barCells = avail >= 12 ? std::min<size_t>(30, avail - 2) : 0;
    std::string line;
    if (barCells > 0) {
        const auto filled = std::min(barCells, static_cast<size_t>(fraction * static_cast<double>(barCells)));
        // Built by appending: gcc 12 at -O3 takes "[" + a temporary for
        // overlapping copies (-Wrestrict) and would stop the build.
        line.reserve(barCells + 2);
        line.push_back('[');
        line.append(filled, '#');
        line.append(barCells - filled, ' ');
        line.push_back(']');
    }
    line += tail + namePart;
    // On a narrow terminal the tail alone is cut, without its leading space. It is plain ASCII, so
    // cutting by bytes is cutting by columns.
    if (Columns(line) > room) return tail.substr(1, room);
    return line;
}

void WriteStandardOutput(const std::string &text) {
    std::lock_guard<std::timed_mutex> lock(g_printLock);
    WriteStandardOutputLocked(text);
}

int FinishStandardOutput(int status) {
    int err = 0;
    {
        std::lock_guard<std::timed_mutex> lock(g_printLock);
        if (std::fflush(stdout) == EOF && g_stdoutErrno == 0) g_stdoutErrno = errno != 0 ? errno : EIO;
        // The stream's error flag stays set, so this also catches failed writes that did not go
        // through WriteStandardOutputLocked; their errno is gone by now, hence EIO.
        if (std::ferror(stdout) && g_stdoutErrno == 0) g_stdoutErrno = EIO;
        err = g_stdoutErrno;
    }
    if (err == 0) return status;
    std::fprintf(stderr, "wdf: cannot write to standard output: %s\n", std::strerror(err));
    return WorseStatus(status, kExitError);
}

int RunFileTasks(const std::vector<FileTask> &tasks, const std::vector<std::string> &names,
                 const std::vector<uint64_t> &workSizes, const JobOptions &options) {
    const size_t n = tasks.size();
    unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1U, std::thread::hardware_concurrency());
    // No more threads than tasks, but at least one: 8 jobs for 3 files become 3. Without tasks the
    // single-job path runs an empty loop and returns kExitOk.
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(n, 1)));

    std::vector<std::atomic<uint64_t>> progress(n);
    RunState run;
    run.names = &names;
    run.reports.resize(n);
    run.done.assign(n, 0);
    run.printed.assign(n, 0);
    run.started.assign(n, 0);
    std::atomic<size_t> next{0};

    uint64_t total = 0;
    for (uint64_t w : workSizes) total += w;
    // The bar keeps references to progress and run, so both are declared before it and outlive it.
    ProgressBar bar(progress, total, run);
    const bool fBar = !options.fQuiet && ::isatty(STDERR_FILENO);
    g_run.store(&run);
    SetInterruptHook(PrintFinishedOnInterrupt);
    if (fBar) bar.Start();

    // Turns the exceptions caught here into a report, so that one bad file does not stop the
    // others. The bad_alloc handler must precede that of its base class, std::exception.
    auto runOne = [&](size_t i) {
        {
            std::lock_guard<std::mutex> lock(run.doneLock);
            run.started[i] = 1;
        }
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
        run.finished.fetch_add(1);
        std::lock_guard<std::mutex> lock(run.doneLock);
        // The report is stored before done is set, both under doneLock, so whoever sees done finds
        // the whole report.
        run.reports[i] = std::move(report);
        run.done[i] = 1;
        run.doneCv.notify_all();
    };
    auto worker = [&] {
        // Each fetch_add yields a different index, so no task runs twice; a worker stops at its
        // first index past the end.
        for (size_t i; (i = next.fetch_add(1)) < n;) runOne(i);
    };

    int status = kExitOk;
    size_t printed = 0;
    // Prints the reports that are ready, in order; with fWait, all of them.
    auto printReady = [&](bool fWait) {
        while (printed < n) {
            {
                std::unique_lock<std::mutex> lock(run.doneLock);
                if (!run.done[printed]) {
                    if (!fWait) return;
                    run.doneCv.wait(lock, [&] { return run.done[printed] != 0; });
                }
            }
            // doneLock was released above in order to take the two locks in the agreed order. The
            // hook may have printed this report in between, hence the test of printed; the status
            // counts either way.
            std::lock_guard<std::timed_mutex> print(g_printLock);
            std::lock_guard<std::mutex> lock(run.doneLock);
            status = WorseStatus(status, run.reports[printed].status);
            if (!run.printed[printed]) PrintReportLocked(run.reports[printed]);
            run.printed[printed] = 1;
            // Frees the text at once, so that a long batch does not hold every printed report
            // until the end.
            run.reports[printed] = FileReport{run.reports[printed].status, {}, {}};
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
    // The workers use this function's locals by reference, so they must end before it returns. The
    // bar stops after them, having followed the work to the end.
    for (std::thread &t : threads) t.join();
    if (fBar) bar.Stop();
    {
        // The run's state goes out of scope: the signal cleanup must not see it.
        std::lock_guard<std::timed_mutex> print(g_printLock);
        g_run.store(nullptr);
    }
    return status;
}

}  // namespace wdftool
