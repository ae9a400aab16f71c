// fault_storage.h - a storage-system IOProc for tests that fails or
// shortens chosen calls.
//
// The IOProc, installed under kFaultStorage ("FLT "), carries the same named
// memory files as "MEM ": a test creates contents with mmioMemFileSet and
// reads them back with mmioMemFileGet. It passes every message on to the
// "MEM " IOProc, except where the fault plan says otherwise. Storage
// identification never picks it: name it, with fccChildIOProc =
// kFaultStorage in the MMIOINFO given to a file-format IOProc, or with
// fccIOProc = kFaultStorage for a direct mmioOpen.
//
// Counted calls are the five storage messages MMIOM_OPEN, MMIOM_READ,
// MMIOM_WRITE, MMIOM_SEEK and MMIOM_CLOSE, over all files and threads,
// counted from 1 after each SetFaultPlan or ClearFaultPlan. Other messages
// pass through uncounted.
//
// Failing every call of an operation in turn:
//
//     InstallFaultStorage();
//     RunOperation();                        // no plan: count its calls
//     const ULONG n = FaultCallCount();
//     for (ULONG k = 1; k <= n; ++k) {
//         SCOPED_TRACE("failing call " + std::to_string(k));
//         FaultPlanGuard guard({k, FaultPlan::Kind::Fail});
//         RunOperation();                    // right answer or documented error
//         EXPECT_TRUE(FaultTriggered());
//     }
//
// For short reads, count the reads (FaultCallCount(MMIOM_READ)) and plan
// {k, FaultPlan::Kind::ShortRead}: the k-th read is the one shortened.
#ifndef WDF_TESTS_FAULT_STORAGE_H
#define WDF_TESTS_FAULT_STORAGE_H

#include "mmio.h"

namespace wdftest {

constexpr FOURCC kFaultStorage = mmioFOURCC('F', 'L', 'T', ' ');

// Left in ulErrorRet by a call that the plan makes fail.
constexpr ULONG kFaultError = 7100;

struct FaultPlan {
    enum class Kind {
        // The chosen call answers -1 and leaves kFaultError in ulErrorRet.
        // An OPEN, READ, WRITE or SEEK then does nothing at all; a CLOSE
        // still releases the file (nothing leaks), but reports failure.
        Fail,
        // The chosen call and every later counted call fail, as for Fail:
        // a device that went away.
        FailEvery,
        // The chosen READ of n bytes asks "MEM " for n / 2 bytes only and
        // answers what that transferred (a 1-byte read answers 0, which
        // looks like the end of the file).
        ShortRead,
        // The chosen WRITE of n bytes writes and answers n / 2 bytes.
        ShortWrite,
        // Every WRITE from the chosen call on fails, as for Fail: a full
        // disk. Reads, seeks and closes go on working.
        FailEveryWrite,
    };

    // The chosen call, counted from 1; 0 plans no fault.
    ULONG ulFailAt = 0;
    Kind kind = Kind::Fail;
    // Which calls count towards ulFailAt: 0 for all counted calls, or one
    // message (MMIOM_SEEK: "the k-th seek"). With 0, ShortRead counts reads
    // only and ShortWrite writes only.
    USHORT usMessage = 0;
};

// Installs the IOProc under kFaultStorage unless it is already the one
// installed there, and clears the plan. Call it in every test that uses it.
void InstallFaultStorage();

// Replaces the plan and restarts the counts.
void SetFaultPlan(const FaultPlan &plan);

// No faults from now on; restarts the counts.
void ClearFaultPlan();

// Counted calls since the last SetFaultPlan or ClearFaultPlan: all five
// messages when usMessage is 0, else only calls of that message.
ULONG FaultCallCount(USHORT usMessage = 0);

// True once the plan has failed or shortened a call since it was set.
bool FaultTriggered();

// Sets a plan for one scope and clears it at the end of the scope, so that
// a failed assertion does not leave faults behind for later tests.
class FaultPlanGuard {
public:
    explicit FaultPlanGuard(const FaultPlan &plan) { SetFaultPlan(plan); }
    ~FaultPlanGuard() { ClearFaultPlan(); }
    FaultPlanGuard(const FaultPlanGuard &) = delete;
    FaultPlanGuard &operator=(const FaultPlanGuard &) = delete;
};

}  // namespace wdftest

#endif
