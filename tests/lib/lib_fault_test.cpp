// Every memory call (DosAllocMem, DosSetMem) and every storage call of a
// whole run through the library, failed in turn: an open, the info, reads
// to the end, seeks with reads, the block list and close; and a recording
// of writes of odd sizes and its close, on the calling thread and on three
// threads (with batches of blocks coded while others are written). Each call must give the right
// answer or one of its documented errors; reads tried again after a
// failure must give exactly the file's frames; a recording that failed
// never reports success, and one that reports success is byte for byte the
// clean one; no memory object is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "fault_storage.h"
#include "lib_helpers.h"
#include "oskernel.h"
#include "oskernel_test.h"

namespace wdflibtest {
namespace {

using wdftest::FaultPlan;
using wdftest::kFaultStorage;

constexpr char kFaultName[] = "LIBFAULT.WDF";

struct Disturbance {
    bool fActive = false;   // false: the clean run, where everything must succeed
    bool fLasting = false;  // every call from the chosen one on fails
    // Storage faults: the call that fails (counted from 1 as the plan counts
    // them), and the count so far, so that a run can tell whether the
    // failure has come and must be reported.
    ULONG ulFailAt = 0;
    std::function<ULONG()> storageCalls;

    // True when the failing storage call is among those made after `before`
    // calls (a lasting failure: from then on).
    bool StorageFailsAfter(ULONG before) const {
        if (!storageCalls) return false;
        return fLasting ? true : ulFailAt > before;
    }
    bool StorageFailedBy(ULONG now) const { return storageCalls && ulFailAt <= now; }
};

bool Documented(int status, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

// What a read run must give, worked out before any fault is armed.
struct ReadExpectations {
    Bytes file;
    Bytes pcm;
    uint32_t fb = 0;
    uint64_t frames = 0;
    size_t blocks = 0;
    std::vector<uint64_t> seekTargets;
};

ReadExpectations ExpectRead(const TestFile &file) {
    ReadExpectations e;
    e.file = file.bytes;
    e.pcm = ReadPathPcm(file.bytes);
    e.fb = file.FrameBytes();
    e.frames = e.pcm.size() / e.fb;
    e.blocks = file.blocks.size() + (file.tail.empty() ? 0 : 1);
    e.seekTargets = {e.frames / 2, 1, e.frames, 0, e.frames - 7};
    return e;
}

// Reads n frames from the position on, trying again after failures (up to
// three in a row). The frames read; failures must be documented ones.
Bytes ReadOn(wdf_file *h, size_t frames, uint32_t fb, const Disturbance &d, bool *pfGaveUp) {
    Bytes all;
    int failuresInARow = 0;
    *pfGaveUp = false;
    while (all.size() < frames * fb) {
        const size_t want = std::min<size_t>(1000, frames - all.size() / fb);
        Bytes piece(want * fb);
        const int64_t got = wdf_read_pcm(h, piece.data(), want);
        const int status = wdf_last_error(h);
        if (got > 0) all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got * fb));
        if (status == WDF_OK) {
            EXPECT_GE(got, 0);
            failuresInARow = 0;
            if (got < static_cast<int64_t>(want)) break;  // the end
            continue;
        }
        EXPECT_TRUE(d.fActive) << "a read failed in the clean run: " << wdf_last_message(h);
        EXPECT_TRUE(Documented(status, {WDF_ERR_IO, WDF_ERR_NO_MEMORY, WDF_ERR_NOT_SEEKABLE, WDF_ERR_MMIO}))
            << status << ": " << wdf_last_message(h);
        if (++failuresInARow > 3) {
            *pfGaveUp = true;
            break;
        }
    }
    return all;
}

using Opener = std::function<int(wdf_file *)>;

void ReadRun(const ReadExpectations &e, const Opener &open, bool fStreamSeeks, const Disturbance &d) {
    Handle h;
    if (h.get() == nullptr) {
        EXPECT_TRUE(d.fActive) << "wdf_new failed in the clean run";
        return;
    }
    const int opened = open(h);
    if (opened != WDF_OK) {
        EXPECT_TRUE(d.fActive) << wdf_last_message(h);
        EXPECT_TRUE(Documented(opened, {WDF_ERR_NO_MEMORY, WDF_ERR_IO, WDF_ERR_MMIO})) << opened << ": "
                                                                                       << wdf_last_message(h);
        int16_t samples[4];
        EXPECT_EQ(wdf_read_int16(h, samples, 1), -1) << "a read after a failed open";
        EXPECT_EQ(wdf_last_error(h), WDF_ERR_BAD_STATE);
        return;
    }
    // Reads from the start list the blocks as they go.
    bool fGaveUp = false;
    const Bytes all = ReadOn(h, e.frames + 10, e.fb, d, &fGaveUp);
    if (fGaveUp) {
        EXPECT_TRUE(d.fLasting || !fStreamSeeks) << "a single failure stopped the reads for good";
        EXPECT_EQ(all, Slice(e.pcm, 0, all.size())) << "frames before a lasting failure are not the file's";
    } else {
        EXPECT_EQ(all, e.pcm) << "a failure lost, repeated or changed frames";
    }
    // The info walks the blocks: it may fail, and work when tried again.
    wdf_info info{};
    info.struct_size = sizeof info;
    int infoStatus = WDF_ERR_BAD_STATE;
    for (int attempt = 0; attempt < 3 && infoStatus != WDF_OK; ++attempt) {
        infoStatus = wdf_get_info(h, &info);
        if (infoStatus != WDF_OK) {
            EXPECT_TRUE(d.fActive) << wdf_last_message(h);
            EXPECT_TRUE(Documented(infoStatus, {WDF_ERR_NO_MEMORY, WDF_ERR_IO, WDF_ERR_MMIO})) << wdf_last_message(h);
        }
    }
    if (infoStatus != WDF_OK) {
        EXPECT_TRUE(d.fLasting) << "a single failure stopped the info for good";
        return;
    }
    // A stream whose seek failed at the open is read forward only.
    const bool fSeekable = info.seekable == 1;
    EXPECT_TRUE(fSeekable == fStreamSeeks || (d.fActive && !fSeekable)) << "seekable " << info.seekable;
    if (fSeekable) {
        EXPECT_EQ(info.frames, e.frames);
        EXPECT_EQ(info.blocks, e.blocks);
    }

    if (!fSeekable) return;

    for (uint64_t target : e.seekTargets) {
        SCOPED_TRACE("seek to " + std::to_string(target));
        int64_t sought = -1;
        for (int attempt = 0; attempt < 3 && sought < 0; ++attempt) {
            const int64_t before = wdf_tell(h);
            sought = wdf_seek(h, target);
            if (sought < 0) {
                EXPECT_TRUE(d.fActive) << wdf_last_message(h);
                EXPECT_TRUE(Documented(wdf_last_error(h), {WDF_ERR_IO, WDF_ERR_NO_MEMORY, WDF_ERR_MMIO}))
                    << wdf_last_message(h);
                EXPECT_EQ(wdf_tell(h), before) << "a failed seek moved the position";
            }
        }
        if (sought < 0) {
            EXPECT_TRUE(d.fLasting) << "a single failure stopped the seeks for good";
            continue;
        }
        EXPECT_EQ(sought, static_cast<int64_t>(target));
        const Bytes piece = ReadOn(h, 1500, e.fb, d, &fGaveUp);
        EXPECT_EQ(piece, Slice(e.pcm, static_cast<size_t>(target * e.fb), piece.size()));
        if (!fGaveUp) {
            EXPECT_EQ(piece.size(), std::min<uint64_t>(1500, e.frames - target) * e.fb);
        }
    }
    for (uint64_t i = 0; i < e.blocks; ++i) {
        wdf_block block{};
        block.struct_size = sizeof block;
        const int status = wdf_get_block(h, i, &block);
        EXPECT_TRUE(status == WDF_OK || (d.fActive && Documented(status, {WDF_ERR_IO, WDF_ERR_NO_MEMORY, WDF_ERR_MMIO})))
            << status << ": " << wdf_last_message(h);
    }
    const ULONG ulBeforeClose = d.storageCalls ? d.storageCalls() : 0;
    const int closed = wdf_close(h, nullptr);
    EXPECT_TRUE(closed == WDF_OK || (d.fActive && closed == WDF_ERR_IO)) << closed << ": " << wdf_last_message(h);
    // The close callback is the last storage call: its failure is reported.
    if (d.StorageFailedBy(ulBeforeClose + 1) && d.StorageFailsAfter(ulBeforeClose)) {
        EXPECT_EQ(closed, WDF_ERR_IO) << "the storage's close failed, and close reported success";
    }
}

// What a write run records, worked out before any fault is armed.
struct WriteExpectations {
    Bytes pcm;
    uint32_t fb = 4;
    wdf_format format{};
    std::vector<size_t> calls;  // frames per write
    Bytes clean;                // the file of the clean run
    uint64_t padding = 0;
};

// The sink a write run records into, and how to read it back.
struct Sink {
    std::function<int(wdf_file *, const wdf_format &)> create;
    std::function<Bytes()> recorded;
};

Bytes WriteRun(const WriteExpectations &e, const Sink &sink, const Disturbance &d) {
    {
        Handle h;
        if (h.get() == nullptr) {
            EXPECT_TRUE(d.fActive);
            return {};
        }
        const int created = sink.create(h, e.format);
        if (created != WDF_OK) {
            EXPECT_TRUE(d.fActive) << wdf_last_message(h);
            EXPECT_TRUE(Documented(created, {WDF_ERR_NO_MEMORY, WDF_ERR_IO, WDF_ERR_MMIO})) << created << ": "
                                                                                            << wdf_last_message(h);
            return sink.recorded();
        }
        // Every storage call from here on counts: none may fail unreported.
        const ULONG ulAfterCreate = d.storageCalls ? d.storageCalls() : 0;
        int firstFailure = WDF_OK;
        size_t at = 0;
        for (size_t frames : e.calls) {
            const int64_t wrote = wdf_write_pcm(h, e.pcm.data() + at * e.fb, frames);
            at += frames;
            if (firstFailure != WDF_OK) {
                EXPECT_EQ(wrote, -1) << "a write succeeded after a failure";
                EXPECT_EQ(wdf_last_error(h), firstFailure);
                continue;
            }
            if (wrote == static_cast<int64_t>(frames)) continue;
            EXPECT_EQ(wrote, -1);
            EXPECT_TRUE(d.fActive) << wdf_last_message(h);
            firstFailure = wdf_last_error(h);
            EXPECT_TRUE(Documented(firstFailure, {WDF_ERR_NO_MEMORY, WDF_ERR_IO, WDF_ERR_MMIO}))
                << firstFailure << ": " << wdf_last_message(h);
        }
        uint64_t padding = 0;
        const int closed = wdf_close(h, &padding);
        if (firstFailure != WDF_OK) {
            EXPECT_EQ(closed, firstFailure) << "close must report the recording's first failure";
        } else if (closed != WDF_OK) {
            EXPECT_TRUE(d.fActive) << wdf_last_message(h);
            EXPECT_TRUE(Documented(closed, {WDF_ERR_NO_MEMORY, WDF_ERR_IO, WDF_ERR_MMIO})) << closed << ": "
                                                                                           << wdf_last_message(h);
        } else {
            EXPECT_EQ(padding, e.padding);
        }
        if (d.StorageFailsAfter(ulAfterCreate) && d.StorageFailedBy(d.storageCalls())) {
            EXPECT_NE(closed, WDF_OK) << "a storage call failed during the recording, and close reported success";
        }
        const Bytes file = sink.recorded();
        if (closed == WDF_OK) {
            // A sink whose seek failed at the create keeps its first header.
            const bool fFirstHeader = file.size() == e.clean.size() && wdftest::GetLe32At(file, 40) == 0 &&
                                      Slice(file, 44, file.size()) == Slice(e.clean, 44, e.clean.size());
            EXPECT_TRUE(file == e.clean || (d.fActive && fFirstHeader)) << "a recording reported saved is not the clean one";
        } else if (file.size() > 44) {
            const Bytes blocks = Slice(file, 44, file.size());
            EXPECT_EQ(blocks, Slice(e.clean, 44, blocks.size())) << "the blocks written are not the clean run's";
        }
    }
    return sink.recorded();
}

class LibFault : public ::testing::Test {
protected:
    void SetUp() override {
        wdftest::InstallFaultStorage();
        const TestFile damaged = ReadCases()[6];  // every kind of stop
        read_ = ExpectRead(damaged);
        // Longer than the library's read cache, so that reads and seeks call the storage again and again.
        longRead_ = ExpectRead(Repeat(damaged, 12));
        write_.fb = 4;
        write_.pcm = wdftest::MakePcm(16, 2, 4 * 9001, 12);
        write_.format.struct_size = sizeof write_.format;
        write_.format.rate = 22050;
        write_.format.channels = 2;
        write_.format.bits = 16;
        write_.format.block_bytes = 2048;
        write_.calls = {1, 700, 3, 4000, 1297, 3000};
        // The clean recording, and the padding of its 9001 frames.
        MemoryIo sink;
        const wdf_io io = MemoryIo::Callbacks(true);
        Handle h;
        EXPECT_EQ(wdf_create_io(h, &io, &sink, &write_.format), WDF_OK);
        EXPECT_EQ(wdf_write_pcm(h, write_.pcm.data(), 9001), 9001);
        EXPECT_EQ(wdf_close(h, &write_.padding), WDF_OK);
        write_.clean = sink.data;
        EXPECT_EQ(write_.padding, 3u);

        // On three threads: a megabyte, several batches of blocks in flight
        // at once; the clean file is the one-thread recording's.
        threaded_ = write_;
        threaded_.pcm = wdftest::MakePcm(16, 2, 4 * 262147, 13);
        threaded_.format.block_bytes = 16384;
        threaded_.calls = {1, 70000, 3, 100000, 92143};
        MemoryIo threadedSink;
        Handle t;
        EXPECT_EQ(wdf_create_io(t, &io, &threadedSink, &threaded_.format), WDF_OK);
        EXPECT_EQ(wdf_write_pcm(t, threaded_.pcm.data(), 262147), 262147);
        EXPECT_EQ(wdf_close(t, &threaded_.padding), WDF_OK);
        threaded_.clean = threadedSink.data;
        threaded_.format.threads = 3;
    }
    void TearDown() override {
        DosTestFailMemCall(0, 0);
        wdftest::ClearFaultPlan();
        mmioMemFileRemove(kFaultName);
    }

    ReadExpectations read_;
    ReadExpectations longRead_;
    WriteExpectations write_;
    WriteExpectations threaded_;
};

// The runs of the memory sweep: from memory, forward only, and a recording.
TEST_F(LibFault, EveryMemoryCallFailsInTurn) {
    struct Run {
        const char *name;
        std::function<void(const Disturbance &)> run;
    };
    MemoryIo forward;
    const wdf_io forwardIo = MemoryIo::Callbacks(false);
    MemoryIo sink;
    const wdf_io sinkIo = MemoryIo::Callbacks(true);
    const Run runs[] = {
        {"read from memory",
         [&](const Disturbance &d) {
             ReadRun(read_, [&](wdf_file *h) { return wdf_open_memory(h, read_.file.data(), read_.file.size()); },
                     true, d);
         }},
        {"read forward only",
         [&](const Disturbance &d) {
             forward = MemoryIo{};
             forward.data = read_.file;
             ReadRun(read_, [&](wdf_file *h) { return wdf_open_io(h, &forwardIo, &forward); }, false, d);
         }},
        {"record",
         [&](const Disturbance &d) {
             sink = MemoryIo{};
             const Sink s{[&](wdf_file *h, const wdf_format &f) { return wdf_create_io(h, &sinkIo, &sink, &f); },
                          [&] { return sink.data; }};
             WriteRun(write_, s, d);
         }},
        {"record on three threads",
         [&](const Disturbance &d) {
             sink = MemoryIo{};
             const Sink s{[&](wdf_file *h, const wdf_format &f) { return wdf_create_io(h, &sinkIo, &sink, &f); },
                          [&] { return sink.data; }};
             WriteRun(threaded_, s, d);
         }},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.name);
        const LONG lLive = DosTestLiveMemObjects();
        const ULONG ulStart = DosTestMemCallCount();
        run.run(Disturbance{});
        const ULONG ulCalls = DosTestMemCallCount() - ulStart;
        ASSERT_GT(ulCalls, 5u);
        std::printf("%s: %lu memory calls\n", run.name, static_cast<unsigned long>(ulCalls));
        ASSERT_EQ(DosTestLiveMemObjects(), lLive) << "the clean run left memory objects";
        for (int lasting = 0; lasting < 2; ++lasting) {
            for (ULONG k = 1; k <= ulCalls; ++k) {
                SCOPED_TRACE(std::string(lasting ? "every call from " : "call ") + std::to_string(k));
                const ULONG ulBefore = DosTestMemCallCount();
                DosTestFailMemCall(k, lasting ? 1 : 0);
                Disturbance d;
                d.fActive = true;
                d.fLasting = lasting == 1;
                run.run(d);
                DosTestFailMemCall(0, 0);
                EXPECT_GE(DosTestMemCallCount() - ulBefore, k) << "the failure was never reached";
                ASSERT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind";
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST_F(LibFault, EveryStorageCallFailsInTurn) {
    struct Run {
        const char *name;
        std::function<void(const Disturbance &)> run;
        ULONG ulLeastCalls;  // that the clean run makes: the run reaches the storage often
    };
    MmioIo io;
    auto openFault = [&](ULONG ulFlags) {
        MMIOINFO info{};
        info.fccIOProc = kFaultStorage;
        io = MmioIo{};
        io.hmmio = mmioOpen(const_cast<char *>(kFaultName), &info, ulFlags);
        EXPECT_NE(io.hmmio, nullptr);
    };
    // The stream is the caller's: a failed open leaves it to the caller to close.
    auto closeIfLeft = [&] {
        if (!io.fClosed && io.hmmio != nullptr) mmioClose(io.hmmio, 0);
        io.fClosed = true;
    };
    const wdf_io seekable = MmioIo::Callbacks(true);
    const wdf_io forwardOnly = MmioIo::Callbacks(false);
    const Run runs[] = {
        {"read seekable",
         [&](const Disturbance &d) {
             ReadRun(longRead_, [&](wdf_file *h) { return wdf_open_io(h, &seekable, &io); }, true, d);
         },
         15},
        {"read forward only",
         [&](const Disturbance &d) {
             ReadRun(longRead_, [&](wdf_file *h) { return wdf_open_io(h, &forwardOnly, &io); }, false, d);
         },
         3},
        {"record",
         [&](const Disturbance &d) {
             const Sink s{[&](wdf_file *h, const wdf_format &f) { return wdf_create_io(h, &seekable, &io, &f); },
                          [&] { return wdftest::GetMemFile(kFaultName); }};
             WriteRun(write_, s, d);
         },
         10},
        {"record on three threads",
         [&](const Disturbance &d) {
             const Sink s{[&](wdf_file *h, const wdf_format &f) { return wdf_create_io(h, &seekable, &io, &f); },
                          [&] { return wdftest::GetMemFile(kFaultName); }};
             WriteRun(threaded_, s, d);
         },
         6},
    };
    struct Kind {
        const char *name;
        FaultPlan::Kind kind;
        USHORT usMessage;
    } kinds[] = {
        {"failing call", FaultPlan::Kind::Fail, 0},
        {"failing from call", FaultPlan::Kind::FailEvery, 0},
        {"short read", FaultPlan::Kind::ShortRead, MMIOM_READ},
        {"short write", FaultPlan::Kind::ShortWrite, MMIOM_WRITE},
        {"writes failing from write", FaultPlan::Kind::FailEveryWrite, MMIOM_WRITE},
    };
    for (size_t r = 0; r < std::size(runs); ++r) {
        const Run &run = runs[r];
        SCOPED_TRACE(run.name);
        const bool fRecord = r >= 2;
        auto prepare = [&] {
            wdftest::ClearFaultPlan();
            if (fRecord) {
                mmioMemFileRemove(kFaultName);
                openFault(MMIO_WRITE | MMIO_CREATE);
            } else {
                wdftest::SetMemFile(kFaultName, longRead_.file);
                openFault(MMIO_READ);
            }
        };
        const LONG lLive = DosTestLiveMemObjects();
        prepare();
        wdftest::ClearFaultPlan();
        run.run(Disturbance{});
        closeIfLeft();
        const ULONG ulCalls = wdftest::FaultCallCount();
        const ULONG ulReads = wdftest::FaultCallCount(MMIOM_READ);
        const ULONG ulWrites = wdftest::FaultCallCount(MMIOM_WRITE);
        ASSERT_GE(ulCalls, run.ulLeastCalls);
        std::printf("%s: %lu storage calls\n", run.name, static_cast<unsigned long>(ulCalls));
        for (const Kind &kind : kinds) {
            const ULONG ulCount = kind.usMessage == MMIOM_READ ? ulReads : kind.usMessage == MMIOM_WRITE ? ulWrites : ulCalls;
            for (ULONG k = 1; k <= ulCount; ++k) {
                SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(k));
                prepare();
                const bool fLasting = kind.kind == FaultPlan::Kind::FailEvery || kind.kind == FaultPlan::Kind::FailEveryWrite;
                {
                    FaultPlan plan;
                    plan.ulFailAt = k;
                    plan.kind = kind.kind;
                    if (kind.kind == FaultPlan::Kind::FailEveryWrite) plan.usMessage = MMIOM_WRITE;
                    wdftest::FaultPlanGuard guard(plan);
                    // A storage call that moves fewer bytes than asked is no
                    // failure: the library asks for the rest.
                    const bool fShort = kind.kind == FaultPlan::Kind::ShortRead || kind.kind == FaultPlan::Kind::ShortWrite;
                    Disturbance d{!fShort, fLasting, k, [&] { return wdftest::FaultCallCount(kind.usMessage); }};
                    if (fShort) d.storageCalls = nullptr;
                    run.run(d);
                    EXPECT_TRUE(wdftest::FaultTriggered()) << "the fault was never reached";
                }
                closeIfLeft();
                ASSERT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind";
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace wdflibtest
