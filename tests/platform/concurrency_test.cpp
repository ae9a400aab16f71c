// Several threads using the MMIO layer at once: installing and removing
// IOProcs while others open files (and so walk the registry), sharing one
// memory file through many handles, replacing memory files while others
// read them, and host files side by side. Run under ThreadSanitizer to
// catch races; the checks here catch lost or torn data.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mmio.h"
#include "test_paths.h"
#include "toy_ioproc.h"

namespace wdftest {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;
constexpr LONG kRegion = 256;
constexpr const char *kShared = "concurrency-test/shared";
constexpr const char *kFlip = "concurrency-test/flip";

FOURCC ThreadFourcc(int i) { return mmioFOURCC('C', 'T', 'H', '0' + i); }

// Distinct functions for distinct threads, so each installs its own. They
// say they are file-format IOProcs and refuse the files opened here, so
// every identifying open asks them all.
using ToyFn = LONG (*)(void *, USHORT, intptr_t, intptr_t);
const ToyFn kToyProcs[kThreads] = {ToyProc<20>, ToyProc<21>, ToyProc<22>, ToyProc<23>,
                                   ToyProc<24>, ToyProc<25>, ToyProc<26>, ToyProc<27>};

void Worker(int i, const std::string &hostFile, std::atomic<int> *failures) {
    auto fail = [failures] { failures->fetch_add(1); };
    std::string region(static_cast<size_t>(kRegion), static_cast<char>('a' + i));
    std::string back(static_cast<size_t>(kRegion), '\0');
    for (int round = 0; round < kRounds; ++round) {
        // Registry writes.
        if (mmioInstallIOProc(ThreadFourcc(i), kToyProcs[i], MMIO_INSTALLPROC) == nullptr) fail();

        // A shared memory file: each thread owns one region.
        MMIOINFO info{};
        info.fccIOProc = FOURCC_MEM;
        HMMIO h = mmioOpen(const_cast<char *>(kShared), &info, MMIO_READWRITE);
        if (h == nullptr) {
            fail();
        } else {
            if (mmioSeek(h, i * kRegion, MMIO_SEEK_SET) != i * kRegion) fail();
            if (mmioWrite(h, region.data(), kRegion) != kRegion) fail();
            if (mmioSeek(h, -kRegion, MMIO_SEEK_CUR) != i * kRegion) fail();
            if (mmioRead(h, back.data(), kRegion) != kRegion || back != region) fail();
            if (mmioClose(h, 0) != 0) fail();
        }

        // Opening with identification walks the registry while it changes.
        HMMIO hIdentified = mmioOpen(const_cast<char *>(kFlip), nullptr, MMIO_READ);
        if (hIdentified == nullptr) {
            fail();
        } else {
            // A replaced file is seen whole, never half old and half new.
            char buf[64];
            const LONG got = mmioRead(hIdentified, buf, sizeof buf);
            if (got != 64) fail();
            for (LONG k = 1; k < got; ++k) {
                if (buf[k] != buf[0]) {
                    fail();
                    break;
                }
            }
            mmioClose(hIdentified, 0);
        }
        std::string flip(64, static_cast<char>('A' + (round + i) % 26));
        if (mmioMemFileSet(kFlip, flip.data(), 64) != 0) fail();

        // A host file of its own.
        HMMIO hHost = mmioOpen(const_cast<char *>(hostFile.c_str()), nullptr, MMIO_CREATE | MMIO_READWRITE);
        if (hHost == nullptr) {
            fail();
        } else {
            if (mmioWrite(hHost, region.data(), kRegion) != kRegion) fail();
            if (mmioSeek(hHost, 0, MMIO_SEEK_SET) != 0) fail();
            if (mmioRead(hHost, back.data(), kRegion) != kRegion || back != region) fail();
            mmioClose(hHost, 0);
        }

        if (mmioInstallIOProc(ThreadFourcc(i), nullptr, MMIO_REMOVEPROC) != kToyProcs[i]) fail();
    }
}

TEST(Concurrency, RegistryMemoryFilesAndHostFilesFromSeveralThreads) {
    TempDir dir;
    ASSERT_EQ(mmioMemFileSet(kShared, std::string(kThreads * kRegion, '.').data(), kThreads * kRegion), 0UL);
    ASSERT_EQ(mmioMemFileSet(kFlip, std::string(64, 'A').data(), 64), 0UL);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(Worker, i, dir.file("host" + std::to_string(i)), &failures);
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    std::string shared(kThreads * kRegion, '\0');
    ASSERT_EQ(mmioMemFileGet(kShared, shared.data(), kThreads * kRegion), kThreads * kRegion);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(shared.substr(static_cast<size_t>(i * kRegion), kRegion),
                  std::string(kRegion, static_cast<char>('a' + i)))
            << "region " << i;
        EXPECT_EQ(mmioInstallIOProc(ThreadFourcc(i), nullptr, MMIO_FINDPROC), nullptr);
    }
    mmioMemFileRemove(kShared);
    mmioMemFileRemove(kFlip);
}

}  // namespace
}  // namespace wdftest
