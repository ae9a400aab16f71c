// Several threads at once, each recording, playing, seeking and
// identifying files of its own, over "MEM " and "DOS " children, through
// the MMIO calls and the shared registry of IOProcs, while other threads
// install and remove an IOProc in that registry. Messages for different
// files touch different records: every thread must get exactly its own
// file's results. Under ThreadSanitizer (scripts/tsan.sh) no race may be
// reported. The wdf tool, when built, converts several files with -j.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "handlers.h"
#include "hostile_files.h"
#include "ioproc_file.h"
#include "oskernel_test.h"
#include "test_paths.h"

extern char **environ;

namespace wdftest {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 12;

// A format IOProc that claims no file: installed and removed while the
// other threads look IOProcs up.
LONG BystanderProc(void *, USHORT usMsg, intptr_t lParam1, intptr_t) {
    if (usMsg == MMIOM_GETFORMATINFO && lParam1 != 0) {
        auto *fmt = reinterpret_cast<MMFORMATINFO *>(lParam1);
        std::memset(fmt, 0, sizeof *fmt);
        fmt->ulStructLen = sizeof *fmt;
        fmt->fccIOProc = mmioFOURCC('B', 'Y', 'S', 'T');
        fmt->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        return MMIO_SUCCESS;
    }
    return MMIO_ERROR;
}

struct Job {
    const FileKind *pKind;
    std::string name;   // a memory file name or a host path
    FOURCC fccStorage;
    std::vector<Bytes> pcm;      // one write each
    std::vector<Bytes> decoded;  // what each written block decodes to
    MMAUDIOHEADER header{};
};

// One round of one thread; failures are counted, not asserted, off the
// main thread.
int RunRound(const Job &job) {
    int cFailures = 0;
    auto check = [&](bool fHolds) { cFailures += fHolds ? 0 : 1; };

    HMMIO rec = OpenThroughMmio(job.name, MMIO_WRITE | MMIO_CREATE, job.fccStorage);
    check(rec != nullptr);
    if (rec == nullptr) return cFailures;
    LONG lPut = 0;
    MMAUDIOHEADER header = job.header;
    check(mmioSetHeader(rec, &header, sizeof header, &lPut, 0, 0) == 0 && lPut == 40);
    for (const Bytes &pcm : job.pcm) {
        check(mmioWrite(rec, reinterpret_cast<const char *>(pcm.data()), static_cast<LONG>(pcm.size())) > 0);
    }
    check(mmioClose(rec, 0) == 0);

    // Played through identification: the MMIO layer asks the installed
    // format IOProcs which one knows the file.
    MMIOINFO playInfo{};
    HMMIO play = mmioOpen(const_cast<char *>(job.name.c_str()), &playInfo, MMIO_READ);
    check(play != nullptr);
    if (play == nullptr) return cFailures;
    Bytes all;
    for (const Bytes &d : job.decoded) all.insert(all.end(), d.begin(), d.end());
    Bytes got(all.size() + 64);
    LONG lTotal = 0;
    for (;;) {
        const LONG lGot = mmioRead(play, reinterpret_cast<char *>(got.data()) + lTotal, 1000);
        if (lGot <= 0) break;
        lTotal += lGot;
    }
    check(lTotal == static_cast<LONG>(all.size()) && std::memcmp(got.data(), all.data(), all.size()) == 0);
    LONG lStart = 0;
    for (const Bytes &d : job.decoded) {
        check(mmioSeek(play, lStart + 1, MMIO_SEEK_SET) == lStart);
        Bytes block(d.size());
        check(mmioRead(play, reinterpret_cast<char *>(block.data()), static_cast<LONG>(block.size())) ==
                  static_cast<LONG>(d.size()) &&
              block == d);
        lStart += static_cast<LONG>(d.size());
    }
    check(mmioSeek(play, 0, MMIO_SEEK_END) == lStart);
    check(mmioClose(play, 0) == 0);

    MMFORMATINFO format{};
    check(mmioIdentifyFile(const_cast<char *>(job.name.c_str()), nullptr, &format, nullptr, 0, 0) == 0 &&
          format.fccIOProc == WDF_FOURCC_IOPROC);
    check(MMIOENTRY(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(job.name.c_str()), 0) == 0);
    return cFailures;
}

TEST(Concurrency, ThreadsRecordPlaySeekAndIdentifyTheirOwnFiles) {
    InstallWdfIOProc();
    TempDir dir;
    std::vector<Job> jobs;
    for (int t = 0; t < kThreads; ++t) {
        Job job;
        job.pKind = &kFileKinds[t % 4];  // the write path makes PACK blocks of each width
        job.fccStorage = t % 2 ? FOURCC_DOS : FOURCC_MEM;
        job.name = t % 2 ? dir.file("thread" + std::to_string(t) + ".wdf") : "CONCURRENT" + std::to_string(t) + ".WDF";
        job.header = StreamHeader(job.pKind->channels, job.pKind->bits, 22050);
        for (size_t cb : {3000, 1000, 5000}) {
            job.pcm.push_back(MakeTestPcm(job.pKind->bits, job.pKind->channels, cb, static_cast<uint32_t>(t * 10 + cb)));
            const Bytes block = EncodeBlock(job.pcm.back(), job.pKind->channels, job.pKind->bits);
            job.decoded.push_back(*DecodeBlock(block, job.pKind->channels, job.pKind->bits));
        }
        jobs.push_back(std::move(job));
    }
    const LONG lLive = DosTestLiveMemObjects();

    std::atomic<int> cFailures{0};
    std::atomic<bool> fDone{false};
    std::vector<std::thread> threads;
    // The registry changes under the others' feet.
    threads.emplace_back([&] {
        const FOURCC fcc = mmioFOURCC('B', 'Y', 'S', 'T');
        while (!fDone.load()) {
            mmioInstallIOProc(fcc, BystanderProc, MMIO_INSTALLPROC);
            std::this_thread::yield();
            mmioInstallIOProc(fcc, nullptr, MMIO_REMOVEPROC);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) cFailures += RunRound(jobs[static_cast<size_t>(t)]);
        });
    }
    for (auto &worker : workers) worker.join();
    fDone = true;
    for (auto &thread : threads) thread.join();

    EXPECT_EQ(cFailures.load(), 0) << "a thread got another result than its own file gives";
    EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind";
    for (const Job &job : jobs) {
        if (job.fccStorage == FOURCC_MEM) mmioMemFileRemove(job.name.c_str());
    }
}

#ifdef WDF_TOOL_PATH
// Runs the tool; its exit status, or 128 + signal.
int RunTool(const std::vector<std::string> &args, const std::string &stdoutPath) {
    std::vector<std::string> argv = {WDF_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (auto &arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, WDF_TOOL_PATH, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tool converts, examines and verifies several files at once; under the
// ThreadSanitizer build the tool itself is instrumented too.
TEST(Concurrency, ToolWorksOnSeveralFilesAtOnce) {
    TempDir dir;
    std::vector<std::string> files;
    std::vector<uint64_t> sizes;
    for (int i = 0; i < 6; ++i) {
        const FileKind &kind = kFileKinds[i];
        const SampleFile file = MakeSampleFile(kind, {4096, 4096, 2000, 700}, static_cast<uint32_t>(50 + i));
        files.push_back(dir.file(std::string("file") + std::to_string(i) + ".wdf"));
        WriteHostFile(files.back(), file.bytes);
        sizes.push_back(file.Total());
    }
    const std::string log = dir.file("log.txt");
    std::vector<std::string> args = {"info", "-j", "4", "-q"};
    args.insert(args.end(), files.begin(), files.end());
    EXPECT_EQ(RunTool(args, log), 0) << "see " << log;
    args = {"verify", "-j", "4", "-q"};
    args.insert(args.end(), files.begin(), files.end());
    EXPECT_EQ(RunTool(args, log), 0);
    const std::filesystem::path out = dir.path() / "out";
    std::filesystem::create_directories(out);
    args = {"decode", "-j", "4", "-q", "-t", "raw", "-o", out.string()};
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(RunTool(args, log), 0) << "see " << log;
    std::vector<uint64_t> outSizes;
    for (const auto &entry : std::filesystem::directory_iterator(out)) outSizes.push_back(entry.file_size());
    std::sort(outSizes.begin(), outSizes.end());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(outSizes, sizes) << "one raw output per file, each of its decoded size";
}
#endif

}  // namespace
}  // namespace wdftest
