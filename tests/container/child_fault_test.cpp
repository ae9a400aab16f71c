// A whole record-and-play run with one child call (or one memory call)
// failing or cut short, for every call of the run in turn. Whatever
// happens, nothing crashes, nothing leaks, and no result claims more than
// happened: a write that reports a whole block put it in the file, a read
// delivers exactly the PCM at its position, a seek that succeeds lands
// where the linear definition says, and a read answers 0 only at the end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "block_choice.h"
#include "fault_storage.h"
#include "handlers.h"
#include "ioproc_file.h"
#include "test_scopes.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

enum class FaultSource { kChild, kMemory };

// What the blocks of a file decode to, found without the IOProc.
struct Truth {
    Bytes pcm;
    std::vector<ULONG> starts{0};
};

Truth TruthOf(const Bytes &file, uint16_t channels, uint16_t bits) {
    Truth truth;
    for (const Bytes &block : SplitBlocks(file)) {
        const Bytes decoded = DecodeBlock(block, channels, bits).value_or(Bytes{});
        truth.pcm.insert(truth.pcm.end(), decoded.begin(), decoded.end());
        truth.starts.push_back(static_cast<ULONG>(truth.pcm.size()));
    }
    return truth;
}

// Plays a file, checking every answer against the truth. The position is
// known from the start, after every read, and after every seek that
// succeeds; a failed seek leaves it unknown until the next good one.
class CheckedPlayer {
public:
    CheckedPlayer(HMMIO h, const Truth &truth, FaultSource source) : h_(h), truth_(truth), source_(source) {}

    void Read(LONG lCount) {
        Bytes buffer(static_cast<size_t>(lCount));
        const LONG lGot = mmioRead(h_, reinterpret_cast<char *>(buffer.data()), lCount);
        ASSERT_GE(lGot, MMIO_ERROR);
        ASSERT_LE(lGot, lCount & ~3);
        if (lGot < 0 || !pos_) return;  // a failure, reported as one
        const size_t at = *pos_;
        ASSERT_LE(at + static_cast<size_t>(lGot), truth_.pcm.size()) << "read past the end at " << at;
        EXPECT_EQ(Slice(buffer, 0, static_cast<size_t>(lGot)), Slice(truth_.pcm, at, static_cast<size_t>(lGot)))
            << "read at " << at;
        // Short memory may end a read with nothing; a child failure may not
        // pass for the end of the data.
        if (lGot == 0 && source_ == FaultSource::kChild) {
            EXPECT_EQ(at, truth_.pcm.size()) << "0 before the end";
        }
        *pos_ += static_cast<ULONG>(lGot);
    }

    // Reads on to the end of the data, or for a bounded number of reads.
    void ReadOn(int iMaxReads) {
        for (int i = 0; i < iMaxReads && !(pos_ && *pos_ == truth_.pcm.size()); ++i) Read(4096);
    }

    void Seek(LONG lOffset, LONG lOrigin) {
        if (lOrigin == MMIO_SEEK_CUR && !pos_) return;  // nothing to be relative to
        const ULONG ulTotal = truth_.starts.back();
        ULONG ulTarget = static_cast<ULONG>(lOffset);
        if (lOrigin == MMIO_SEEK_CUR) ulTarget = *pos_ + static_cast<ULONG>(lOffset);
        if (lOrigin == MMIO_SEEK_END) ulTarget = ulTotal - static_cast<ULONG>(lOffset);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const LONG lGot = mmioSeek(h_, lOffset, lOrigin);
            if (lGot < 0) {
                pos_.reset();
                if (lOrigin == MMIO_SEEK_CUR) return;
                continue;  // an application tries once more
            }
            const ULONG ulExpected = truth_.starts[ChooseLinearly(truth_.starts, ulTarget)];
            EXPECT_EQ(lGot, static_cast<LONG>(ulExpected)) << "seek to " << ulTarget;
            pos_ = static_cast<ULONG>(lGot);
            return;
        }
    }

private:
    HMMIO h_;
    const Truth &truth_;
    FaultSource source_;
    std::optional<ULONG> pos_ = 0;
};

class ChildFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallWdfIOProc();
        InstallFaultStorage();
        stream_ = MakeEncodedStream(2, 16, {4096, 4096, 8192, 4096, 2048, 4096}, 314);
    }
    void TearDown() override {
        ClearFaultPlan();
        DosTestFailMemCall(0, 0);
    }

    HMMIO Open(const std::string &name, ULONG ulFlags) {
        MMIOINFO info{};
        info.fccIOProc = WDF_FOURCC_IOPROC;
        info.fccChildIOProc = kFaultStorage;
        return mmioOpen(const_cast<char *>(name.c_str()), &info, ulFlags);
    }

    // Records the stream and plays the file back, checking every answer.
    // Child faults are planned by the caller for the whole run; memory
    // faults are armed for one phase (the checks use memory too).
    void RecordAndPlay(const ScopedMemFile &file, FaultSource source, ULONG ulFailRecordCall = 0,
                       ULONG ulFailPlayCall = 0) {
        const LONG lLiveBefore = DosTestLiveMemObjects();
        std::vector<LONG> writes;
        DosTestFailMemCall(ulFailRecordCall, 0);
        if (HMMIO h = Open(file.Name(), MMIO_CREATE | MMIO_WRITE)) {
            MMAUDIOHEADER header = StreamHeader(2, 16, 44100);
            LONG lPut = 0;
            mmioSetHeader(h, &header, 40, &lPut, 0, 0);
            for (const Bytes &pcm : stream_.pcm) {
                writes.push_back(mmioWrite(h, reinterpret_cast<const char *>(pcm.data()), static_cast<LONG>(pcm.size())));
            }
            EXPECT_EQ(mmioClose(h, 0), 0);
        }
        DosTestFailMemCall(0, 0);
        ASSERT_EQ(DosTestLiveMemObjects(), lLiveBefore) << "after recording";
        const LONG lSize = mmioMemFileGet(file.Name().c_str(), nullptr, 0);
        if (lSize < 0) {
            for (LONG w : writes) EXPECT_LE(w, 0) << "a block was reported but there is no file";
            return;
        }
        const Bytes recorded = file.Get();
        CheckRecording(recorded, writes);

        const Truth truth = TruthOf(recorded, 2, 16);
        DosTestFailMemCall(ulFailPlayCall, 0);
        if (HMMIO h = Open(file.Name(), MMIO_READ)) {
            CheckedPlayer player(h, truth, source);
            player.Read(4096);
            player.Read(4096);
            player.Read(1000);
            player.Seek(5000, MMIO_SEEK_SET);
            player.Read(4096);
            player.Read(3000);
            player.Seek(0, MMIO_SEEK_END);
            player.Read(4096);
            player.Seek(-9000, MMIO_SEEK_CUR);
            player.ReadOn(20);
            player.Seek(0, MMIO_SEEK_SET);
            player.ReadOn(40);
            EXPECT_EQ(mmioClose(h, 0), 0);
        }
        DosTestFailMemCall(0, 0);
        EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore) << "after playing";
    }

    // Every write that reported a whole block put it there, in order; one
    // that reported part of a block put that part there and ended the
    // recording; the others put nothing.
    void CheckRecording(const Bytes &recorded, const std::vector<LONG> &writes) {
        if (recorded.size() < 44) {
            for (LONG w : writes) EXPECT_LE(w, 0) << "a block was reported but the file holds no header";
            return;
        }
        EXPECT_TRUE(WdfCheckFileHeader(recorded.data(), 44)) << "the recording's header";
        Bytes expected;
        bool fBroken = false;
        for (size_t i = 0; i < writes.size(); ++i) {
            const Bytes &block = stream_.blocks[i];
            if (fBroken) {
                EXPECT_LE(writes[i], 0) << "write " << i << " behind an incomplete block";
                continue;
            }
            if (writes[i] == static_cast<LONG>(block.size())) {
                expected.insert(expected.end(), block.begin(), block.end());
            } else if (writes[i] > 0) {
                EXPECT_LT(writes[i], static_cast<LONG>(block.size()));
                expected.insert(expected.end(), block.begin(), block.begin() + writes[i]);
                fBroken = true;
            }
        }
        EXPECT_EQ(ToHex(Slice(recorded, 44, recorded.size() - 44)), ToHex(expected));
    }

    EncodedStream stream_;
};

TEST_F(ChildFaultTest, EveryChildCallOfARunMayFailOrFallShort) {
    ULONG ulCalls = 0, ulReads = 0, ulWrites = 0;
    {
        ScopedMemFile file("count");
        ClearFaultPlan();
        RecordAndPlay(file, FaultSource::kChild);
        ulCalls = FaultCallCount();
        ulReads = FaultCallCount(MMIOM_READ);
        ulWrites = FaultCallCount(MMIOM_WRITE);
    }
    ASSERT_GT(ulReads, 10u);
    ASSERT_GT(ulWrites, 6u);
    struct Kind {
        const char *name;
        FaultPlan::Kind kind;
        ULONG ulCount;
    } kinds[] = {
        {"failing call", FaultPlan::Kind::Fail, ulCalls},
        {"failing from call", FaultPlan::Kind::FailEvery, ulCalls},
        {"short read", FaultPlan::Kind::ShortRead, ulReads},
        {"short write", FaultPlan::Kind::ShortWrite, ulWrites},
        {"writes failing from write", FaultPlan::Kind::FailEveryWrite, ulWrites},
    };
    for (const Kind &kind : kinds) {
        for (ULONG k = 1; k <= kind.ulCount; ++k) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(k));
            ScopedMemFile file("f");
            FaultPlan plan;
            plan.ulFailAt = k;
            plan.kind = kind.kind;
            if (kind.kind == FaultPlan::Kind::FailEveryWrite) plan.usMessage = MMIOM_WRITE;
            FaultPlanGuard guard(plan);
            RecordAndPlay(file, FaultSource::kChild);
            EXPECT_TRUE(FaultTriggered());
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST_F(ChildFaultTest, EveryMemoryCallOfARunMayFail) {
    // Memory calls of the recording, and of the playback.
    ULONG ulRecordCalls = 0, ulPlayCalls = 0;
    {
        ScopedMemFile file("count");
        const ULONG ulStart = DosTestMemCallCount();
        HMMIO h = Open(file.Name(), MMIO_CREATE | MMIO_WRITE);
        ASSERT_NE(h, nullptr);
        MMAUDIOHEADER header = StreamHeader(2, 16, 44100);
        LONG lPut = 0;
        mmioSetHeader(h, &header, 40, &lPut, 0, 0);
        for (const Bytes &pcm : stream_.pcm) {
            mmioWrite(h, reinterpret_cast<const char *>(pcm.data()), static_cast<LONG>(pcm.size()));
        }
        mmioClose(h, 0);
        ulRecordCalls = DosTestMemCallCount() - ulStart;
        const ULONG ulBefore = DosTestMemCallCount();
        RecordAndPlay(file, FaultSource::kMemory);
        ulPlayCalls = DosTestMemCallCount() - ulBefore;  // record, truth and play: an upper bound
    }
    ASSERT_GT(ulRecordCalls, 6u);
    for (ULONG k = 1; k <= ulRecordCalls; ++k) {
        SCOPED_TRACE("failing memory call " + std::to_string(k) + " of the recording");
        ScopedMemFile file("f");
        RecordAndPlay(file, FaultSource::kMemory, k, 0);
        if (::testing::Test::HasFatalFailure()) return;
    }
    for (ULONG k = 1; k <= ulPlayCalls; ++k) {
        SCOPED_TRACE("failing memory call " + std::to_string(k) + " of the playback");
        ScopedMemFile file("f");
        RecordAndPlay(file, FaultSource::kMemory, 0, k);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace wdftest
