// Recording on several threads: whatever the thread count, the format, the
// level and the sizes of the writes, the file is byte for byte the one the
// recording on the calling thread makes; the storage is called from the
// calling thread only; a failure while the threads work comes back as the
// same status the one-thread recording gives, never as success; close and
// delete end every thread and free every memory object.
#include <gtest/gtest.h>


#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "lib_helpers.h"
#include "oskernel_test.h"

namespace wdflibtest {
namespace {

struct Format {
    const char *name;
    uint16_t channels;
    uint16_t bits;
    uint32_t blockBytes;
};

// Block sizes that divide a batch, that do not, tiny ones (many blocks per
// batch) and one larger than a batch.
const Format kFormats[] = {
    {"16-bit stereo, 4096-byte blocks", 2, 16, 4096},
    {"16-bit mono, 4000-byte blocks", 1, 16, 4000},
    {"8-bit mono, 1024-byte blocks", 1, 8, 1024},
    {"8-bit stereo, 48-byte blocks", 2, 8, 48},
    {"16-bit stereo, 16-byte blocks", 2, 16, 16},
    {"16-bit stereo, 400000-byte blocks", 2, 16, 400000},
};

const uint32_t kThreadCounts[] = {0, 1, 2, 3, 8};

// The largest write of a pattern, in frames; 0 writes everything at once.
struct WritePattern {
    const char *name;
    size_t maxFrames;
};
const WritePattern kPatterns[] = {{"one write", 0}, {"writes of up to 5000 frames", 5000}, {"writes of up to 7 frames", 7}};

wdf_format FormatOf(const Format &f, uint32_t level, uint32_t threads) {
    wdf_format format{};
    format.struct_size = sizeof format;
    format.rate = 44100;
    format.channels = f.channels;
    format.bits = f.bits;
    format.block_bytes = f.blockBytes;
    format.encoder_level = level;
    format.threads = threads;
    return format;
}

struct Recorded {
    Bytes file;
    uint64_t padding = 0;
    uint64_t blocks = 0;  // wdf_info.blocks before the close
};

// Records pcm through a memory sink in writes of random sizes (seeded).
Recorded Record(const Bytes &pcm, const wdf_format &format, const WritePattern &pattern, bool fSeekable, uint32_t seed) {
    const size_t fb = static_cast<size_t>(format.channels) * format.bits / 8;
    const size_t frames = pcm.size() / fb;
    std::mt19937 rng(seed);
    MemoryIo sink;
    const wdf_io io = MemoryIo::Callbacks(fSeekable);
    Recorded out;
    Handle h;
    EXPECT_EQ(wdf_create_io(h, &io, &sink, &format), WDF_OK) << wdf_last_message(h);
    size_t at = 0;
    while (at < frames) {
        const size_t most = pattern.maxFrames == 0 ? frames : pattern.maxFrames;
        const size_t n = std::min(frames - at, std::uniform_int_distribution<size_t>(0, most)(rng));
        const int64_t wrote = wdf_write_pcm(h, pcm.data() + at * fb, n);
        EXPECT_EQ(wrote, static_cast<int64_t>(n)) << wdf_last_message(h);
        if (wrote != static_cast<int64_t>(n)) return out;
        at += n;
    }
    EXPECT_EQ(wdf_tell(h), static_cast<int64_t>(frames));
    wdf_info info{};
    info.struct_size = sizeof info;
    EXPECT_EQ(wdf_get_info(h, &info), WDF_OK);
    EXPECT_EQ(info.frames, frames);
    out.blocks = info.blocks;
    EXPECT_EQ(wdf_close(h, &out.padding), WDF_OK) << wdf_last_message(h);
    EXPECT_EQ(sink.closes, 1);
    out.file = sink.data;
    return out;
}


class LibThreads : public ::testing::TestWithParam<uint32_t> {};

// Formats x thread counts x write patterns at one level: each file is the
// one-thread recording's, seekable or not.
TEST_P(LibThreads, EveryThreadCountRecordsTheOneThreadFile) {
    const uint32_t level = GetParam();
    // Several batches at level 0 (more than eight threads keep in flight);
    // fewer at the slow search levels.
    const size_t pcmBytes = level == 0 ? 3'300'000 : 600'000;
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.name);
        const size_t fb = static_cast<size_t>(f.channels) * f.bits / 8;
        // An odd frame count: the last block is partial and padded.
        const Bytes pcm = wdftest::MakePcm(f.bits, f.channels, (pcmBytes / fb | 1) * fb, 31 + level);
        const Recorded reference = Record(pcm, FormatOf(f, level, 1), kPatterns[0], true, 1);
        ASSERT_GT(reference.file.size(), 44u);
        EXPECT_EQ(reference.blocks, pcm.size() / f.blockBytes) << "one thread writes every block as it fills";
        for (uint32_t threads : kThreadCounts) {
            for (const WritePattern &pattern : kPatterns) {
                // Tiny writes at the slow search levels, or of tiny blocks, add
                // little that the other patterns do not cover; they cost the most.
                if (pattern.maxFrames < 10 && (f.blockBytes < 64 || level > 1)) continue;
                for (bool fSeekable : {true, false}) {
                    if (!fSeekable && pattern.maxFrames != 5000) continue;
                    SCOPED_TRACE(std::to_string(threads) + " threads, " + pattern.name +
                                 (fSeekable ? ", seekable" : ", forward only"));
                    const Recorded got = Record(pcm, FormatOf(f, level, threads), pattern, fSeekable, threads * 7 + 3);
                    EXPECT_EQ(got.padding, reference.padding);
                    EXPECT_LE(got.blocks, reference.blocks);
                    if (fSeekable) {
                        ASSERT_EQ(got.file, reference.file) << "not the one-thread recording";
                    } else {
                        // Forward only, the first header stays: the blocks are the same.
                        ASSERT_EQ(got.file.size(), reference.file.size());
                        ASSERT_EQ(Slice(got.file, 44, got.file.size()), Slice(reference.file, 44, reference.file.size()));
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LibThreads, ::testing::Values(0u, 1u, 2u, 3u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t> &param) { return "Level" + std::to_string(param.param); });

// The one-thread recording is the one the IOProc makes through mmioWrite.
TEST(LibThreadsReference, OneThreadIsTheMmioRecording) {
    const Format &f = kFormats[0];
    const Bytes pcm = wdftest::MakePcm(16, 2, 4 * 70001, 5);
    Bytes padded = pcm;
    // 70001 frames: 1 frame in the last group, 3 frames of padding.
    for (int i = 0; i < 3; ++i) padded.insert(padded.end(), pcm.end() - 4, pcm.end());
    const Recorded one = Record(pcm, FormatOf(f, 3, 1), kPatterns[1], true, 9);
    EXPECT_EQ(one.padding, 3u);
    EXPECT_EQ(one.file, RecordThroughMmio(padded, 2, 44100, 16, f.blockBytes, 3));
}

// A 1.0 record ends before threads: whatever lies behind it, the recording
// runs on the calling thread, each block written as it fills.
TEST(LibThreadsFormat, ARecordOfVersionOneRecordsOnTheCallingThread) {
    const int before = ThreadCount();
    if (before < 0) GTEST_SKIP() << "/proc/self/task is not there: the threads of the process cannot be counted";
    const Format &f = kFormats[0];
    const Bytes pcm = wdftest::MakePcm(16, 2, 4096 * 5, 8);
    struct Case {
        const char *name;
        uint32_t structSize;
        uint32_t threads;
        bool fThreaded;
    } cases[] = {
        {"1.0 record, 8 behind it", static_cast<uint32_t>(offsetof(wdf_format, threads)), 8, false},
        {"1.1 record, 0 threads", sizeof(wdf_format), 0, false},
        {"1.1 record, 1 thread", sizeof(wdf_format), 1, false},
        {"1.1 record, 3 threads", sizeof(wdf_format), 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wdf_format format = FormatOf(f, 0, c.threads);
        format.struct_size = c.structSize;
        MemoryIo sink;
        const wdf_io io = MemoryIo::Callbacks(true);
        {
            Handle h;
            ASSERT_EQ(wdf_create_io(h, &io, &sink, &format), WDF_OK) << wdf_last_message(h);
            ASSERT_EQ(wdf_write_pcm(h, pcm.data(), pcm.size() / 4), static_cast<int64_t>(pcm.size() / 4));
            wdf_info info{};
            info.struct_size = sizeof info;
            ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
            // Five blocks are less than a batch: threads hold them until close.
            EXPECT_EQ(info.blocks, c.fThreaded ? 0u : 5u);
            EXPECT_EQ(ThreadCount(), before + (c.fThreaded ? static_cast<int>(c.threads) : 0));
            ASSERT_EQ(wdf_close(h, nullptr), WDF_OK);
            EXPECT_EQ(ThreadCount(), before) << "close left threads running";
        }
        EXPECT_EQ(Slice(sink.data, 44, sink.data.size()), Slice(RecordThroughMmio(pcm, 2, 44100, 16, 4096, 0), 44, SIZE_MAX));
    }
}

// A sink that checks that every callback comes from the thread that
// created the recording, and whose writes can fail from the n-th on.
struct CheckingSink {
    MemoryIo memory;
    std::thread::id owner = std::this_thread::get_id();
    int offThreadCalls = 0;
    int writes = 0;
    int failFromWrite = 0;  // 0: none fail

    static CheckingSink *Of(void *user) {
        auto *sink = static_cast<CheckingSink *>(user);
        if (std::this_thread::get_id() != sink->owner) ++sink->offThreadCalls;
        return sink;
    }
    static int64_t Write(void *user, const void *buffer, int64_t bytes) {
        CheckingSink *sink = Of(user);
        ++sink->writes;
        if (sink->failFromWrite > 0 && sink->writes >= sink->failFromWrite) return -1;
        return MemoryIo::Callbacks(true).write(&sink->memory, buffer, bytes);
    }
    static int64_t Seek(void *user, int64_t offset, int whence) {
        return MemoryIo::Callbacks(true).seek(&Of(user)->memory, offset, whence);
    }
    static int64_t Tell(void *user) { return MemoryIo::Callbacks(true).tell(&Of(user)->memory); }
    static int Close(void *user) { return MemoryIo::Callbacks(true).close(&Of(user)->memory); }
    static wdf_io Callbacks() {
        wdf_io io{};
        io.struct_size = sizeof io;
        io.write = Write;
        io.seek = Seek;
        io.tell = Tell;
        io.close = Close;
        return io;
    }
};

struct FaultOutcome {
    int firstFailure = WDF_OK;  // of a write, or of close when no write failed
    int closed = WDF_OK;
    std::string message;  // of the first failure
    bool fWriteAfterFailure = false;
    int offThreadCalls = 0;
    Bytes file;
};

// Records 2 MB in writes of 10000 frames with a fault armed after the
// first write; with deleteAfter, deletes the handle after that many writes
// instead of closing it.
FaultOutcome RecordWithFault(uint32_t threads, uint32_t level, const std::function<void(CheckingSink *)> &arm,
                             size_t deleteAfter = 0) {
    const Bytes pcm = wdftest::MakePcm(16, 2, 4 * 500'001, 17);
    CheckingSink sink;
    const wdf_io io = CheckingSink::Callbacks();
    const wdf_format format = FormatOf(kFormats[0], level, threads);
    FaultOutcome out;
    {
        Handle h;
        EXPECT_EQ(wdf_create_io(h, &io, &sink, &format), WDF_OK) << wdf_last_message(h);
        size_t at = 0;
        bool fArmed = false;
        for (size_t writes = 0; at < 500'001 && (deleteAfter == 0 || writes < deleteAfter); ++writes) {
            const size_t n = std::min<size_t>(10'000, 500'001 - at);
            const int64_t wrote = wdf_write_pcm(h, pcm.data() + at * 4, n);
            at += n;
            if (!fArmed) {
                arm(&sink);
                fArmed = true;
            }
            if (out.firstFailure != WDF_OK) {
                if (wrote != -1) out.fWriteAfterFailure = true;
            } else if (wrote != static_cast<int64_t>(n)) {
                out.firstFailure = wdf_last_error(h);
                out.message = wdf_last_message(h);
            }
        }
        if (deleteAfter == 0) {
            out.closed = wdf_close(h, nullptr);
            if (out.firstFailure == WDF_OK) {
                out.firstFailure = out.closed;
                out.message = wdf_last_message(h);
            }
        }
    }
    DosTestFailMemCall(0, 0);
    out.offThreadCalls = sink.offThreadCalls;
    out.file = sink.memory.data;
    return out;
}

// Faults that strike while batches are being coded and written; each must
// come back as the status the one-thread recording gives, with the blocks
// before it in the file and nothing left behind.
TEST(LibThreadsFaults, AFailureWhileThreadsWorkComesBackAsOnOneThread) {
    const int threadsBefore = ThreadCount();
    struct Fault {
        const char *name;
        std::function<void(CheckingSink *)> arm;
    } faults[] = {
        {"the storage fails from the next write on", [](CheckingSink *s) { s->failFromWrite = s->writes + 1; }},
        {"the storage fails from the third write on", [](CheckingSink *s) { s->failFromWrite = s->writes + 3; }},
        // The next memory calls are those of a batch's first open or of a
        // new batch's buffers, whichever thread comes first.
        {"the next memory call fails", [](CheckingSink *) { DosTestFailMemCall(1, 0); }},
        {"memory runs out from the next call on", [](CheckingSink *) { DosTestFailMemCall(1, 1); }},
        {"memory runs out from the 40th call on", [](CheckingSink *) { DosTestFailMemCall(40, 1); }},
        {"memory runs out from the 400th call on", [](CheckingSink *) { DosTestFailMemCall(400, 1); }},
    };
    const Bytes clean = RecordWithFault(0, 0, [](CheckingSink *) {}).file;
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        for (uint32_t level : {0u, 2u}) {
            SCOPED_TRACE("level " + std::to_string(level));
            const FaultOutcome one = RecordWithFault(1, level, fault.arm);
            ASSERT_NE(one.firstFailure, WDF_OK) << "the fault did not strike";
            for (uint32_t threads : {2u, 3u, 8u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                const LONG lLive = DosTestLiveMemObjects();
                const FaultOutcome got = RecordWithFault(threads, level, fault.arm);
                EXPECT_EQ(got.firstFailure, one.firstFailure) << got.message << " / on one thread: " << one.message;
                EXPECT_EQ(got.closed, one.firstFailure) << "close must report the recording's first failure";
                EXPECT_FALSE(got.fWriteAfterFailure) << "a write succeeded after a failure";
                EXPECT_EQ(got.offThreadCalls, 0) << "the storage was called from another thread";
                EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind";
                if (threadsBefore >= 0) {
            EXPECT_EQ(ThreadCount(), threadsBefore) << "threads left running";
        }
                if (level == 0 && got.file.size() > 44) {
                    EXPECT_EQ(Slice(got.file, 44, got.file.size()), Slice(clean, 44, got.file.size() - 44))
                        << "the blocks written are not the clean run's";
                }
            }
        }
    }
}

// Deleting the handle in the middle of a recording, with batches in
// flight, after a failure or not, ends the threads and frees everything.
TEST(LibThreadsFaults, DeleteMidRecordingReleasesEveryThreadAndObject) {
    const int threadsBefore = ThreadCount();
    const LONG lLive = DosTestLiveMemObjects();
    for (uint32_t threads : {2u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const FaultOutcome clean = RecordWithFault(threads, 4, [](CheckingSink *) {}, 30);
        EXPECT_EQ(DosTestLiveMemObjects(), lLive);
        const FaultOutcome failed = RecordWithFault(threads, 4, [](CheckingSink *s) { s->failFromWrite = 1; }, 30);
        EXPECT_EQ(DosTestLiveMemObjects(), lLive);
        EXPECT_EQ(clean.offThreadCalls + failed.offThreadCalls, 0);
        if (threadsBefore >= 0) {
            EXPECT_EQ(ThreadCount(), threadsBefore) << "threads left running";
        }
    }
}

}  // namespace
}  // namespace wdflibtest
