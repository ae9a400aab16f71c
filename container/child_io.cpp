#include "child_io.h"

#include "wdf_layout.h"

namespace {

// Largest count or offset one child call takes.
constexpr ULONG kMaxStep = WDF_MAX_LONG;

}  // namespace

ULONG WdfReadChild(HMMIO hmmioChild, BYTE *pbOut, ULONG ulCount, bool *pfFailed) {
    *pfFailed = false;
    ULONG ulHave = 0;
    while (ulHave < ulCount) {
        const ULONG ulRest = ulCount - ulHave;
        const ULONG ulAsk = ulRest < kMaxStep ? ulRest : kMaxStep;
        const LONG lGot = mmioRead(hmmioChild, reinterpret_cast<char *>(pbOut + ulHave), static_cast<LONG>(ulAsk));
        if (lGot < 0) {
            *pfFailed = true;
            break;
        }
        if (lGot == 0) break;
        // A child never delivers more than asked; should one claim to, it
        // is taken at its word no further than the buffer.
        ulHave += static_cast<ULONG>(lGot) < ulAsk ? static_cast<ULONG>(lGot) : ulAsk;
    }
    return ulHave;
}

uint64_t WdfSkipChild(HMMIO hmmioChild, uint64_t ullCount, bool *pfFailed) {
    *pfFailed = false;
    uint64_t ullDone = 0;
    while (ullDone < ullCount) {
        const uint64_t ullRest = ullCount - ullDone;
        const ULONG ulStep = ullRest < kMaxStep ? static_cast<ULONG>(ullRest) : kMaxStep;
        if (mmioSeek(hmmioChild, static_cast<LONG>(ulStep), MMIO_SEEK_CUR) < 0) break;
        ullDone += ulStep;
    }
    // A child that cannot move so far (positions past 2^31 - 1) still reads.
    BYTE abScratch[4096];
    while (ullDone < ullCount) {
        const uint64_t ullRest = ullCount - ullDone;
        const ULONG ulAsk = ullRest < sizeof abScratch ? static_cast<ULONG>(ullRest) : ULONG{sizeof abScratch};
        const ULONG ulGot = WdfReadChild(hmmioChild, abScratch, ulAsk, pfFailed);
        ullDone += ulGot;
        if (ulGot < ulAsk) break;
    }
    return ullDone;
}

bool WdfSeekChildBack(HMMIO hmmioChild, uint64_t ullCount) {
    while (ullCount > 0) {
        const ULONG ulStep = ullCount < kMaxStep ? static_cast<ULONG>(ullCount) : kMaxStep;
        if (mmioSeek(hmmioChild, -static_cast<LONG>(ulStep), MMIO_SEEK_CUR) < 0) return false;
        ullCount -= ulStep;
    }
    return true;
}
