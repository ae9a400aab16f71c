// Close in a mode that writes: every child call that close makes, failed in
// turn. Close answers 0 exactly when the file on the storage holds the
// header the recording needs and the child closed; otherwise -1 with the
// child's reason in ulErrorRet. Close frees everything whatever happens,
// and a file that is only read keeps its answer.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fault_storage.h"
#include "ioproc_fixture.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

constexpr char kName[] = "CLOSEFLT.WDF";

struct CloseCase {
    const char *name;
    ULONG ulFlags;
    bool fSetHeader;  // set header and write one block before close
    bool fWrites;     // the mode writes
};

const CloseCase kCases[] = {
    {"new recording", MMIO_CREATE | MMIO_WRITE, true, true},
    {"read and write, appended to", MMIO_READWRITE, true, true},
    {"read and write, unchanged", MMIO_READWRITE, false, true},
    {"read only", MMIO_READ, false, false},
};

struct Fault {
    const char *name;
    FaultPlan::Kind kind;
    USHORT usMessage;
};

const Fault kFaults[] = {
    {"failed seek", FaultPlan::Kind::Fail, MMIOM_SEEK},
    {"failed write", FaultPlan::Kind::Fail, MMIOM_WRITE},
    {"short write", FaultPlan::Kind::ShortWrite, MMIOM_WRITE},
    {"failed close", FaultPlan::Kind::Fail, MMIOM_CLOSE},
};

class CloseFailure : public IoprocTest {
protected:
    void SetUp() override {
        IoprocTest::SetUp();
        InstallFaultStorage();
    }
    void TearDown() override {
        ClearFaultPlan();
        mmioMemFileRemove(kName);
        IoprocTest::TearDown();
    }

    // The file in place before each run: one block behind a header.
    static Bytes Existing() { return MakeWdfFile(2, 22050, 16, {EncodeBlock(MakePcm(16, 2, 4096, 3), 2, 16)}); }

    // Puts the file in place, opens it and does the case's work; the fault
    // plan is armed only for close.
    static void Prepare(const CloseCase &c, MMIOINFO *info) {
        const MMAUDIOHEADER audio = StreamHeader(2, 16, 22050);
        const Bytes pcm = MakePcm(16, 2, 4096, 3);
        SetMemFile(kName, Existing());
        *info = Info(c.ulFlags);
        info->fccChildIOProc = kFaultStorage;
        ASSERT_EQ(Open(info, kName), 0);
        if (c.fSetHeader) {
            MMAUDIOHEADER header = audio;
            ASSERT_EQ(Send(info, MMIOM_SETHEADER, reinterpret_cast<intptr_t>(&header)), 40);
            ASSERT_GT(Send(info, MMIOM_WRITE, reinterpret_cast<intptr_t>(pcm.data()), static_cast<intptr_t>(pcm.size())),
                      0);
        }
    }

    // The header that the file must hold once close has done its work.
    static Bytes HeaderTheFileNeeds(const CloseCase &c, const Bytes &file) {
        // Unchanged, the stored header stays byte for byte.
        if (!c.fSetHeader) return Slice(Existing(), 0, WDF_FILE_HEADER_SIZE);
        return MakeFileHeader(2, 22050, 16, static_cast<uint32_t>(file.size() - WDF_FILE_HEADER_SIZE));
    }

    static Bytes Slice(const Bytes &b, size_t from, size_t n) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), from + n)));
    }
};

TEST_F(CloseFailure, EveryChildCallOfCloseFailedInTurn) {
    for (const CloseCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // The clean close: how many calls of each kind it makes.
        MMIOINFO clean{};
        Prepare(c, &clean);
        ClearFaultPlan();
        EXPECT_EQ(Send(&clean, MMIOM_CLOSE), 0);
        const Bytes cleanFile = GetMemFile(kName);
        const Bytes needed = HeaderTheFileNeeds(c, cleanFile);
        ASSERT_EQ(Slice(cleanFile, 0, needed.size()), needed) << "the clean close leaves a wrong header";

        for (const Fault &fault : kFaults) {
            SCOPED_TRACE(fault.name);
            ClearFaultPlan();
            MMIOINFO probe{};
            Prepare(c, &probe);
            ClearFaultPlan();
            Send(&probe, MMIOM_CLOSE);
            const ULONG ulCalls = FaultCallCount(fault.usMessage);
            for (ULONG k = 1; k <= ulCalls; ++k) {
                SCOPED_TRACE("call " + std::to_string(k));
                const LONG lLive = DosTestLiveMemObjects();
                MMIOINFO info{};
                Prepare(c, &info);
                const LONG lLiveOpen = DosTestLiveMemObjects();
                LONG lAnswer = 0;
                {
                    FaultPlanGuard guard({k, fault.kind, fault.usMessage});
                    lAnswer = Send(&info, MMIOM_CLOSE);
                    EXPECT_TRUE(FaultTriggered());
                }
                EXPECT_EQ(info.pExtraInfoStruct, nullptr) << "close must free the instance";
                EXPECT_LT(DosTestLiveMemObjects(), lLiveOpen);
                EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind";

                const Bytes file = GetMemFile(kName);
                const bool fHeaderRight = Slice(file, 0, needed.size()) == needed;
                const bool fClosed = fault.usMessage != MMIOM_CLOSE;
                const bool fSaved = !c.fWrites || (fHeaderRight && fClosed);
                EXPECT_EQ(lAnswer, fSaved ? 0 : MMIO_ERROR)
                    << "header " << (fHeaderRight ? "right" : "wrong") << ", child " << (fClosed ? "closed" : "failed");
                // A short write leaves no reason of its own.
                if (lAnswer == MMIO_ERROR && fault.kind == FaultPlan::Kind::Fail) {
                    EXPECT_EQ(info.ulErrorRet, kFaultError);
                }
            }
        }
    }
}

TEST_F(CloseFailure, TheApplicationSeesTheChildsReasonFromMmioClose) {
    const Bytes pcm = MakePcm(16, 2, 4096, 8);
    struct Row {
        const char *name;
        FaultPlan plan;
    } rows[] = {
        {"header seek", {1, FaultPlan::Kind::FailEvery, MMIOM_SEEK}},
        {"header write", {1, FaultPlan::Kind::Fail, MMIOM_WRITE}},
        {"storage close", {1, FaultPlan::Kind::Fail, MMIOM_CLOSE}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mmioMemFileRemove(kName);
        MMIOINFO info{};
        info.pIOProc = MMIOENTRY;
        info.fccChildIOProc = kFaultStorage;
        HMMIO h = mmioOpen(const_cast<char *>(kName), &info, MMIO_CREATE | MMIO_WRITE);
        ASSERT_NE(h, nullptr);
        MMAUDIOHEADER header = StreamHeader(2, 16, 22050);
        LONG lPut = 0;
        ASSERT_EQ(mmioSetHeader(h, &header, sizeof header, &lPut, 0, 0), 0u);
        ASSERT_GT(mmioWrite(h, reinterpret_cast<const char *>(pcm.data()), static_cast<LONG>(pcm.size())), 0);
        FaultPlanGuard guard(row.plan);
        EXPECT_EQ(mmioClose(h, 0), static_cast<USHORT>(kFaultError));
    }
}

TEST_F(CloseFailure, CloseWithoutAChildKeepsItsAnswer) {
    // No storage system can be found for a nameless new file: the open
    // keeps a record without a child, and close has nothing to save.
    MMIOINFO info{};
    info.ulFlags = MMIO_CREATE | MMIO_WRITE;
    ASSERT_EQ(Open(&info, nullptr), 0);
    ASSERT_NE(info.pExtraInfoStruct, nullptr) << "open kept a record";
    ASSERT_EQ(Send(&info, kUnknownMessage), static_cast<LONG>(WDF_ERR_NO_FILE)) << "the record has no child";
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), 0);
    EXPECT_EQ(info.pExtraInfoStruct, nullptr);
}

}  // namespace
}  // namespace wdftest
