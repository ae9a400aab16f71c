// Path splitting and extension matching.
//
// WdfSplitPath is a byte scanner with four states. Start looks at the first
// byte only; Share runs over a path that begins with a separator until it
// has seen the second separator of the share (or root) part; Lead runs over
// the drive part of any other path up to its first separator; Body runs over
// the rest, where double-byte characters are recognised. A path that never
// leaves Lead or Share has no separator to cut at and is scanned once more
// in Body, so that only its base name and extension are filled.
//
// Both the backslash and the host's "/" separate. Which bytes lead a
// double-byte character is the process code page's business; under UTF-8
// there are none, which is right because no UTF-8 sequence holds a
// separator or a dot inside a character.
#include "path_split.h"

#include <cstring>

#include "oskernel.h"

namespace {

constexpr char WDF_BACKSLASH = '\\';
constexpr char WDF_SLASH = '/';
constexpr char WDF_DOT = '.';

// Room for the lead-byte ranges of any code page: pairs closed by (0, 0).
constexpr ULONG WDF_DBCS_ENV_SIZE = 32;

enum class SplitState { Start, Share, Lead, Body };

bool IsSeparator(char c) { return c == WDF_BACKSLASH || c == WDF_SLASH; }

// One flag per byte value: does it lead a double-byte character in the
// process code page? All clear when the kernel cannot say.
struct LeadByteTable {
    bool afLead[256];
};

void QueryLeadBytes(LeadByteTable *pTable) {
    std::memset(pTable->afLead, 0, sizeof pTable->afLead);
    CHAR achRanges[WDF_DBCS_ENV_SIZE] = {};
    if (DosQueryDBCSEnv(WDF_DBCS_ENV_SIZE, nullptr, achRanges) != NO_ERROR) return;
    for (ULONG i = 0; i + 1 < WDF_DBCS_ENV_SIZE; i += 2) {
        const auto bFirst = static_cast<unsigned char>(achRanges[i]);
        const auto bLast = static_cast<unsigned char>(achRanges[i + 1]);
        if (bFirst == 0 && bLast == 0) break;
        for (unsigned b = bFirst; b <= bLast; ++b) pTable->afLead[b] = true;
    }
}

// Copies [pBegin, pEnd) to pszOut and terminates it.
void CopyPart(char *pszOut, const char *pBegin, const char *pEnd) {
    const size_t cb = static_cast<size_t>(pEnd - pBegin);
    std::memcpy(pszOut, pBegin, cb);
    pszOut[cb] = '\0';
}

// Consumes one byte and gives up the rest of the time slice.
const char *Advance(const char *p) {
    DosSleep(0);
    return p + 1;
}

}  // namespace

ULONG WdfSplitPath(const char *pszPath, char *pszDrive, char *pszDir, char *pszName, char *pszExt) {
    if (pszDrive == nullptr || pszDir == nullptr || pszName == nullptr || pszExt == nullptr) return 0;
    // Every output starts empty, so any part the scan does not find stays so.
    *pszDrive = *pszDir = *pszName = *pszExt = '\0';
    if (pszPath == nullptr) return 0;

    LeadByteTable leadBytes;
    QueryLeadBytes(&leadBytes);

    const char *p = pszPath;
    const char *pMark = pszPath;
    SplitState state = SplitState::Start;
    ULONG ulShareSeparators = 0;
    bool fTrailPending = false;
    const char *pLastSeparator = nullptr;
    const char *pLastDot = nullptr;
    bool fNoDirectory = false;

    for (;;) {
        while (*p != '\0') {
            switch (state) {
            case SplitState::Start:
                pMark = p;
                if (IsSeparator(*p)) {
                    // Of a double separator the first is skipped; a single
                    // one is left for Share to count.
                    if (IsSeparator(p[1])) p = Advance(p);
                    state = SplitState::Share;
                } else {
                    p = Advance(p);
                    state = SplitState::Lead;
                }
                break;
            case SplitState::Share:
                if (IsSeparator(*p) && ++ulShareSeparators >= 2) {
                    CopyPart(pszDrive, pMark, p + 1);
                    pLastSeparator = p;
                    pMark = p;
                    state = SplitState::Body;
                }
                p = Advance(p);
                break;
            case SplitState::Lead:
                if (IsSeparator(*p)) {
                    CopyPart(pszDrive, pMark, p);
                    pLastSeparator = p;
                    pMark = p;
                    state = SplitState::Body;
                }
                p = Advance(p);
                break;
            case SplitState::Body:
                if (fTrailPending) {
                    fTrailPending = false;
                } else if (IsSeparator(*p)) {
                    pLastSeparator = p;
                    pLastDot = nullptr;
                } else if (*p == WDF_DOT) {
                    pLastDot = p;
                } else if (leadBytes.afLead[static_cast<unsigned char>(*p)]) {
                    fTrailPending = true;
                }
                p = Advance(p);
                break;
            }
        }
        if (state != SplitState::Lead && state != SplitState::Share) break;
        // No separator to cut at (no separator at all, or only those that
        // open a root or share name): the whole path is base name and
        // extension.
        *pszDrive = *pszDir = *pszName = *pszExt = '\0';
        fNoDirectory = true;
        p = pszPath;
        pMark = pszPath;
        pLastSeparator = nullptr;
        pLastDot = nullptr;
        fTrailPending = false;
        DosSleep(0);
        state = SplitState::Body;
    }
    if (state == SplitState::Start) return 0;  // empty path

    if (!fNoDirectory) {
        CopyPart(pszDir, pMark, pLastSeparator + 1);
        pMark = pLastSeparator + 1;
    }
    if (pLastDot != nullptr) {
        CopyPart(pszName, pMark, pLastDot);
        CopyPart(pszExt, pLastDot, p);
    } else {
        CopyPart(pszName, pMark, p);
        *pszExt = '\0';
    }
    return 0;
}

char *WdfUpperAscii(char *psz) {
    if (psz == nullptr) return psz;
    for (char *p = psz; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
    }
    return psz;
}

ULONG WdfExtensionEquals(const char *pszText, const char *pszExpected) {
    if (pszText == nullptr || pszExpected == nullptr) return 0;
    if (std::strlen(pszText) != std::strlen(pszExpected)) return 0;
    return std::strstr(pszText, pszExpected) != nullptr ? 1 : 0;
}
