// File identification: is a file, given by an open handle or by name, a
// WDF file? A name must carry one of the accepted extensions before the
// file is opened; either way the first 44 bytes decide. No MMIOINFO is
// needed and nothing outlives the call.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "handlers.h"
#include "path_split.h"
#include "wdf_layout.h"

namespace {

constexpr char WDF_EXTENSION_WDF[] = ".WDF";
constexpr char WDF_EXTENSION_WAV[] = ".WAV";

// Reads 44 bytes from the file's current position and applies the header
// check.
bool ReadsValidHeader(HMMIO hmmio) {
    BYTE abHeader[WDF_FILE_HEADER_SIZE];
    const LONG lGot = mmioRead(hmmio, reinterpret_cast<char *>(abHeader), static_cast<LONG>(WDF_FILE_HEADER_SIZE));
    return lGot == static_cast<LONG>(WDF_FILE_HEADER_SIZE) && WdfCheckFileHeader(abHeader, WDF_FILE_HEADER_SIZE);
}

// True when the name's extension is one of the accepted ones, in any
// letter case. Fails (false) when the work buffers cannot be had.
bool HasAcceptedExtension(const char *pszFileName) {
    // The splitter needs four outputs as long as the name; one allocation
    // holds them all.
    const size_t cbPart = std::strlen(pszFileName) + 1;
    if (cbPart > SIZE_MAX / 4) return false;
    char *pchWork = static_cast<char *>(std::malloc(4 * cbPart));
    if (pchWork == nullptr) return false;
    char *pszDrive = pchWork;
    char *pszDir = pszDrive + cbPart;
    char *pszName = pszDir + cbPart;
    char *pszExt = pszName + cbPart;

    WdfSplitPath(pszFileName, pszDrive, pszDir, pszName, pszExt);
    WdfUpperAscii(pszExt);
    const bool fAccepted =
        WdfExtensionEquals(pszExt, WDF_EXTENSION_WDF) != 0 || WdfExtensionEquals(pszExt, WDF_EXTENSION_WAV) != 0;
    std::free(pchWork);
    return fAccepted;
}

}  // namespace

LONG WdfIdentifyFile(intptr_t lParam1, intptr_t lParam2) {
    if (lParam1 == 0 && lParam2 == 0) return MMIO_ERROR;

    // An open file: read from its start whatever its name; it stays open.
    if (lParam2 != 0) {
        HMMIO hmmio = reinterpret_cast<HMMIO>(lParam2);
        mmioSeek(hmmio, 0, MMIO_SEEK_SET);
        return ReadsValidHeader(hmmio) ? MMIO_SUCCESS : MMIO_ERROR;
    }

    char *pszFileName = reinterpret_cast<char *>(lParam1);
    if (!HasAcceptedExtension(pszFileName)) return MMIO_ERROR;

    // Opened with the storage system alone: no format IOProc (this one
    // included) is asked to identify it.
    MMIOINFO mmioinfo;
    std::memset(&mmioinfo, 0, sizeof mmioinfo);
    mmioinfo.ulFlags = MMIO_NOIDENTIFY;
    HMMIO hmmio = mmioOpen(pszFileName, &mmioinfo, MMIO_NOIDENTIFY);
    if (hmmio == nullptr) return MMIO_ERROR;
    const LONG lResult = ReadsValidHeader(hmmio) ? MMIO_SUCCESS : MMIO_ERROR;
    mmioClose(hmmio, 0);
    return lResult;
}
