/*
 * Stands between a test and the "MEM " IOProc and decides, call by call, whether a message goes
 * through, fails or is halved. FaultStorageProc takes a message, Decide counts it and compares it
 * with the plan under the mutex, and the outcome is then carried out with the mutex released.
 * Plan, counters and the "MEM " entry point live in one shared state. InstallFaultStorage has to
 * run first: until it has found the "MEM " IOProc, messages other than the format query answer
 * MMIO_ERROR.
 */
#include "fault_storage.h"

#include <mutex>

namespace wdftest {
namespace {

enum class Action { Pass, Fail, FailButRelease, Halve };

struct FaultState {
    std::mutex mutex;
    FaultPlan plan;
    ULONG ulCalls = 0;
    ULONG ulOpens = 0, ulReads = 0, ulWrites = 0, ulSeeks = 0, ulCloses = 0;
    ULONG ulChosenCounter = 0;  // calls counted towards plan.ulFailAt
    bool fTriggered = false;
    PMMIOPROC pMemProc = nullptr;
};

// Never destroyed: files may still be closed by static destructors at exit.
FaultState &TheState() {
    static FaultState &state = *new FaultState;
    return state;
}

bool IsCounted(USHORT usMsg) {
    return usMsg == MMIOM_OPEN || usMsg == MMIOM_READ || usMsg == MMIOM_WRITE || usMsg == MMIOM_SEEK ||
           usMsg == MMIOM_CLOSE;
}

// Null for a message outside the five, which Decide does not check: call Decide only after
// IsCounted has said yes.
ULONG *CounterOf(FaultState &s, USHORT usMsg) {
    switch (usMsg) {
        case MMIOM_OPEN: return &s.ulOpens;
        case MMIOM_READ: return &s.ulReads;
        case MMIOM_WRITE: return &s.ulWrites;
        case MMIOM_SEEK: return &s.ulSeeks;
        case MMIOM_CLOSE: return &s.ulCloses;
        default: return nullptr;
    }
}

// The message whose calls count towards the chosen one (0: all).
USHORT ChosenMessage(const FaultPlan &plan) {
    if (plan.usMessage != 0) return plan.usMessage;
    if (plan.kind == FaultPlan::Kind::ShortRead) return MMIOM_READ;
    if (plan.kind == FaultPlan::Kind::ShortWrite) return MMIOM_WRITE;
    // FailEveryWrite also ends up here when no message is named, so opens, reads, seeks and closes
    // bring its starting point nearer too.
    return 0;
}

// A failed CLOSE must still reach "MEM ", or the file would stay open there.
Action FailAction(USHORT usMsg) { return usMsg == MMIOM_CLOSE ? Action::FailButRelease : Action::Fail; }

// Counts a call and decides what happens to it.
Action Decide(FaultState &s, USHORT usMsg) {
    ++s.ulCalls;
    ++*CounterOf(s, usMsg);
    const FaultPlan &plan = s.plan;
    // The counts above are kept without a plan as well, which is how a first clean run learns how
    // many calls there are to fail.
    if (plan.ulFailAt == 0) return Action::Pass;
    const USHORT usChosen = ChosenMessage(plan);
    if (usChosen == 0 || usChosen == usMsg) ++s.ulChosenCounter;
    const bool fPastChosen = s.ulChosenCounter >= plan.ulFailAt;
    // The counter rests at ulFailAt until the next matching call, so the message is tested again.
    // With the 2nd READ chosen, a SEEK right after it also sees 2 == 2, but must pass.
    const bool fChosen = s.ulChosenCounter == plan.ulFailAt && (usChosen == 0 || usChosen == usMsg);

    Action action = Action::Pass;
    switch (plan.kind) {
        case FaultPlan::Kind::Fail:
            if (fChosen) action = FailAction(usMsg);
            break;
        case FaultPlan::Kind::FailEvery:
            if (fPastChosen && (usChosen == 0 || usChosen == usMsg)) action = FailAction(usMsg);
            break;
        case FaultPlan::Kind::ShortRead:
            if (fChosen && usMsg == MMIOM_READ) action = Action::Halve;
            break;
        case FaultPlan::Kind::ShortWrite:
            if (fChosen && usMsg == MMIOM_WRITE) action = Action::Halve;
            break;
        case FaultPlan::Kind::FailEveryWrite:
            // With ulFailAt 3 and no message named, OPEN, READ, CLOSE, WRITE lets the CLOSE pass
            // as call 3 and fails the WRITE as call 4.
            if (fPastChosen && usMsg == MMIOM_WRITE) action = Action::Fail;
            break;
    }
    if (action != Action::Pass) s.fTriggered = true;
    return action;
}

LONG FaultStorageProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    FaultState &s = TheState();
    if (usMsg == MMIOM_GETFORMATINFO) {
        auto *fmt = reinterpret_cast<MMFORMATINFO *>(lParam1);
        if (fmt == nullptr) return MMIO_ERROR;
        *fmt = MMFORMATINFO{};
        fmt->ulStructLen = sizeof *fmt;
        fmt->fccIOProc = kFaultStorage;
        fmt->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
        return MMIO_SUCCESS;
    }

    Action action = Action::Pass;
    PMMIOPROC pMemProc = nullptr;
    {
        // Held for the decision alone. The forwarded call runs unlocked, so files in other threads
        // do not wait for it.
        std::lock_guard<std::mutex> lock(s.mutex);
        pMemProc = s.pMemProc;
        if (IsCounted(usMsg)) action = Decide(s, usMsg);
    }
    if (pMemProc == nullptr) return MMIO_ERROR;

    switch (action) {
        case Action::Pass: return pMemProc(pmmioinfo, usMsg, lParam1, lParam2);
        case Action::Fail:
            if (info != nullptr) info->ulErrorRet = kFaultError;
            return MMIO_ERROR;
        case Action::FailButRelease:
            pMemProc(pmmioinfo, usMsg, lParam1, lParam2);
            // Set after the forwarded close, so that nothing the close leaves there can replace
            // it.
            if (info != nullptr) info->ulErrorRet = kFaultError;
            return MMIO_ERROR;
        // Integer division: 7 bytes become 3, and 1 becomes 0. Zero and negative lengths go
        // through unchanged.
        case Action::Halve: return pMemProc(pmmioinfo, usMsg, lParam1, lParam2 > 0 ? lParam2 / 2 : lParam2);
    }
    return MMIO_ERROR;
}

void ResetCounts(FaultState &s) {
    s.ulCalls = s.ulOpens = s.ulReads = s.ulWrites = s.ulSeeks = s.ulCloses = 0;
    s.ulChosenCounter = 0;
    s.fTriggered = false;
}

}  // namespace

void InstallFaultStorage() {
    FaultState &s = TheState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.pMemProc == nullptr) s.pMemProc = mmioInstallIOProc(FOURCC_MEM, nullptr, MMIO_FINDPROC);
    }
    if (mmioInstallIOProc(kFaultStorage, nullptr, MMIO_FINDPROC) != FaultStorageProc) {
        mmioInstallIOProc(kFaultStorage, FaultStorageProc, MMIO_INSTALLPROC);
    }
    // Takes the mutex itself, which is not recursive, so the locked block above has to end first.
    ClearFaultPlan();
}

void SetFaultPlan(const FaultPlan &plan) {
    FaultState &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Plan and counts change under one lock, so no call is measured against a new plan with old
    // counts.
    s.plan = plan;
    ResetCounts(s);
}

void ClearFaultPlan() { SetFaultPlan(FaultPlan{}); }

ULONG FaultCallCount(USHORT usMessage) {
    FaultState &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (usMessage == 0) return s.ulCalls;
    const ULONG *pCounter = CounterOf(s, usMessage);
    return pCounter != nullptr ? *pCounter : 0;
}

bool FaultTriggered() {
    FaultState &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fTriggered;
}

}  // namespace wdftest
