// toy_ioproc.h - small IOProcs for the tests of the MMIO calls: each
// ToyProc<N> has its own state, says what it received and answers as told.
#ifndef WDF_TESTS_PLATFORM_TOY_IOPROC_H
#define WDF_TESTS_PLATFORM_TOY_IOPROC_H

#include <atomic>
#include <cstring>
#include <string>

#include "mmio.h"

namespace wdftest {

// A message that makes a toy store lParam1 in ulErrorRet and answer 0.
constexpr USHORT kToySetError = 0x7301;

// The settings a test makes and the record of what ToyProc received, kept side by side. A test
// changes the first group, makes its MMIO calls and then looks at the second.
struct ToyState {
    // How the toy answers.
    FOURCC fcc = 0;
    ULONG ulKind = MMIO_IOPROC_FILEFORMAT;
    bool fAnswersFormatInfo = true;
    std::string claimSuffix = ".toy";
    LONG lOpenAnswer = 0;
    // Stored only when lOpenAnswer makes the open fail; ulCloseError and ulHeaderError are stored
    // whatever the answer is.
    ULONG ulOpenError = 0;
    LONG lCloseAnswer = 0;
    ULONG ulCloseError = 0;
    LONG lHeaderAnswer = 40;
    ULONG ulHeaderError = 0;

    // What it received.
    std::atomic<int> identifyCalls{0};
    // Unlike identifyCalls these are plain fields, so messages that change them must not reach one
    // toy from several threads at once.
    int openCalls = 0;
    int closeCalls = 0;
    // Copied before the toy writes to the record, so it shows what the caller passed in.
    MMIOINFO infoAtOpen{};
    const void *pInfoAtOpen = nullptr;
    std::string nameAtOpen;
    // Open, close, identify and format info messages leave the four fields from here on alone; a
    // format name request sets only pLastInfo and lLastParam2.
    USHORT usLastMsg = 0;
    const void *pLastInfo = nullptr;
    intptr_t lLastParam1 = 0;
    intptr_t lLastParam2 = 0;

    // Repeats the initial values one by one, because the atomic member rules out assigning a fresh
    // ToyState. A new field needs a line here too, or its value leaks into the next test.
    void Reset(FOURCC fccNew) {
        fcc = fccNew;
        ulKind = MMIO_IOPROC_FILEFORMAT;
        fAnswersFormatInfo = true;
        claimSuffix = ".toy";
        lOpenAnswer = 0;
        ulOpenError = 0;
        lCloseAnswer = 0;
        ulCloseError = 0;
        lHeaderAnswer = 40;
        ulHeaderError = 0;
        identifyCalls = 0;
        openCalls = closeCalls = 0;
        infoAtOpen = MMIOINFO{};
        pInfoAtOpen = nullptr;
        nameAtOpen.clear();
        usLastMsg = 0;
        pLastInfo = nullptr;
        lLastParam1 = lLastParam2 = 0;
    }
};

// One state for each N, living as long as the program. ToyProc<N> finds its state this way because
// its parameters have no room for a pointer to it.
template <int N>
ToyState &Toy() {
    static ToyState state;
    return state;
}

constexpr char kToyFormatName[] = "Toy Format";

inline bool EndsWith(const char *name, const std::string &suffix) {
    if (name == nullptr) return false;
    const size_t len = std::strlen(name);
    // The length check comes first, since a name shorter than the suffix would put the start
    // before the text. For "a.toy" and ".toy" the comparison begins at 5 - 4 = 1. Case matters,
    // and an empty suffix matches any name that is not null.
    return len >= suffix.size() && std::strcmp(name + len - suffix.size(), suffix.c_str()) == 0;
}

// The first switch answers and returns for the messages with handling of their own; the rest fall
// out of it, are recorded, and get their answer from the second switch.
template <int N>
LONG ToyProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    ToyState &toy = Toy<N>();
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    switch (usMsg) {
        case MMIOM_GETFORMATINFO: {
            auto *fmt = reinterpret_cast<MMFORMATINFO *>(lParam1);
            if (!toy.fAnswersFormatInfo || fmt == nullptr) return MMIO_ERROR;
            std::memset(fmt, 0, sizeof *fmt);
            fmt->ulStructLen = sizeof *fmt;
            fmt->fccIOProc = toy.fcc;
            fmt->ulIOProcType = toy.ulKind;
            fmt->ulMediaType = MMIO_MEDIATYPE_AUDIO;
            // Four bytes, so the terminating zero is copied as well.
            std::memcpy(fmt->szDefaultFormatExt, "TOY", 4);
            fmt->lNameLength = sizeof kToyFormatName;
            return MMIO_SUCCESS;
        }
        case MMIOM_IDENTIFYFILE:
            ++toy.identifyCalls;
            return EndsWith(reinterpret_cast<const char *>(lParam1), toy.claimSuffix) ? MMIO_SUCCESS : MMIO_ERROR;
        case MMIOM_OPEN:
            ++toy.openCalls;
            toy.infoAtOpen = *info;
            toy.pInfoAtOpen = info;
            toy.nameAtOpen = lParam1 != 0 ? reinterpret_cast<const char *>(lParam1) : "<null>";
            if (toy.lOpenAnswer != MMIO_SUCCESS) {
                if (toy.ulOpenError != 0) info->ulErrorRet = toy.ulOpenError;
                return toy.lOpenAnswer;
            }
            // The record that close must free (leak detection notices if not).
            if ((info->ulFlags & MMIO_DELETE) == 0) info->pExtraInfoStruct = new std::string(toy.nameAtOpen);
            return MMIO_SUCCESS;
        case MMIOM_CLOSE:
            ++toy.closeCalls;
            // Deleting null does nothing, so a record opened with MMIO_DELETE, which got no
            // string, can be closed too. Clearing the pointer keeps a second close from freeing it
            // twice.
            delete static_cast<std::string *>(info->pExtraInfoStruct);
            info->pExtraInfoStruct = nullptr;
            if (toy.ulCloseError != 0) info->ulErrorRet = toy.ulCloseError;
            return toy.lCloseAnswer;
        case MMIOM_GETFORMATNAME: {
            toy.pLastInfo = info;
            toy.lLastParam2 = lParam2;
            auto *name = reinterpret_cast<char *>(lParam1);
            // lParam2 is the room in the buffer and must cover the terminating zero: "Toy Format"
            // needs 11 bytes, which is also the answer.
            if (name == nullptr || lParam2 < static_cast<intptr_t>(sizeof kToyFormatName)) return MMIO_ERROR;
            std::memcpy(name, kToyFormatName, sizeof kToyFormatName);
            return sizeof kToyFormatName;
        }
        default: break;
    }
    toy.usLastMsg = usMsg;
    toy.pLastInfo = info;
    toy.lLastParam1 = lParam1;
    toy.lLastParam2 = lParam2;
    switch (usMsg) {
        case MMIOM_GETHEADER:
        case MMIOM_SETHEADER:
        case MMIOM_QUERYHEADERLENGTH:
            if (toy.ulHeaderError != 0) info->ulErrorRet = toy.ulHeaderError;
            return toy.lHeaderAnswer;
        case kToySetError: info->ulErrorRet = static_cast<ULONG>(lParam1); return MMIO_SUCCESS;
        // The sum shows that both parameters arrived: 3 and 4 give 7.
        default: return static_cast<LONG>(lParam1 + lParam2);
    }
}

// Installs ToyProc<N> under fcc after resetting its state; the kind is
// what it will tell the registry it is.
template <int N>
void InstallToy(FOURCC fcc, ULONG ulKind = MMIO_IOPROC_FILEFORMAT, bool fAnswersFormatInfo = true) {
    // Must come before the two settings below, which it would otherwise put back to their
    // defaults. All state is in place before the procedure can receive its first message.
    Toy<N>().Reset(fcc);
    Toy<N>().ulKind = ulKind;
    Toy<N>().fAnswersFormatInfo = fAnswersFormatInfo;
    mmioInstallIOProc(fcc, ToyProc<N>, MMIO_INSTALLPROC);
}

// Removes every installation under fcc.
inline void RemoveAll(FOURCC fcc) {
    // One code can be installed more than once and each call removes one, so it repeats until
    // nothing is found.
    while (mmioInstallIOProc(fcc, nullptr, MMIO_REMOVEPROC) != nullptr) {
    }
}

}  // namespace wdftest

#endif
