// Header and format queries: the file's audio header, and what this IOProc
// is (its name and format information).
#include <cstring>

#include "handlers.h"
#include "wdf_paths.h"

LONG WdfGetHeader(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr) return 0;
    // The length test comes before the pointer test.
    if (static_cast<ULONG>(lParam2) < WDF_AUDIO_HEADER_SIZE) {
        pmmioinfo->ulErrorRet = WDF_ERR_BUFFER_TOO_SHORT;
        return 0;
    }
    if (lParam1 == 0) {
        pmmioinfo->ulErrorRet = WDF_ERR_NULL_BUFFER;
        return 0;
    }
    std::memcpy(reinterpret_cast<void *>(lParam1), &pInstance->mmAudioHeader, WDF_AUDIO_HEADER_SIZE);
    return static_cast<LONG>(WDF_AUDIO_HEADER_SIZE);
}

LONG WdfSetHeader(MMIOINFO *pmmioinfo, intptr_t lParam1) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr || pInstance->hmmioChild == nullptr) return 0;
    if (lParam1 == 0) return 0;  // no header to store: nothing changes
    // Stored as given: no field is examined, defaulted or recomputed.
    std::memcpy(&pInstance->mmAudioHeader, reinterpret_cast<const void *>(lParam1), WDF_AUDIO_HEADER_SIZE);
    pInstance->mmCodecHeader = pInstance->mmAudioHeader;
    pInstance->fHeaderChanged = 1;
    WdfRewriteFileHeader(pInstance, &pInstance->mmAudioHeader);
    return static_cast<LONG>(WDF_AUDIO_HEADER_SIZE);
}

LONG WdfQueryHeaderLength(MMIOINFO *pmmioinfo) {
    if (pmmioinfo == nullptr) return 0;
    return static_cast<LONG>(WDF_AUDIO_HEADER_SIZE);
}

LONG WdfGetFormatName(intptr_t lParam1, intptr_t lParam2) {
    char *pszBuffer = reinterpret_cast<char *>(lParam1);
    if (pszBuffer == nullptr) return MMIO_ERROR;
    const ULONG ulLength = static_cast<ULONG>(lParam2);
    if (ulLength > sizeof(WDF_FORMAT_NAME) - 1) {
        std::memcpy(pszBuffer, WDF_FORMAT_NAME, sizeof(WDF_FORMAT_NAME));
        return static_cast<LONG>(sizeof(WDF_FORMAT_NAME));
    }
    // Not even the short name fits: write nothing beyond the given length.
    if (ulLength < sizeof(WDF_DEFAULT_EXTENSION)) return MMIO_ERROR;
    std::memcpy(pszBuffer, WDF_DEFAULT_EXTENSION, sizeof(WDF_DEFAULT_EXTENSION));
    return static_cast<LONG>(sizeof(WDF_DEFAULT_EXTENSION));
}

LONG WdfGetFormatInfo(intptr_t lParam1) {
    auto *pInfo = reinterpret_cast<MMFORMATINFO *>(lParam1);
    if (pInfo == nullptr) return MMIO_ERROR;
    std::memset(pInfo, 0, sizeof(MMFORMATINFO));
    pInfo->ulStructLen = sizeof(MMFORMATINFO);
    pInfo->fccIOProc = WDF_FOURCC_IOPROC;
    pInfo->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
    pInfo->ulMediaType = MMIO_MEDIATYPE_AUDIO;
    pInfo->ulFlags = WDF_CAPABILITY_FLAGS;
    std::memcpy(pInfo->szDefaultFormatExt, WDF_DEFAULT_EXTENSION, sizeof(WDF_DEFAULT_EXTENSION));
    pInfo->ulCodePage = WDF_CODE_PAGE;
    pInfo->ulLanguage = WDF_LANGUAGE;
    pInfo->lNameLength = static_cast<LONG>(sizeof(WDF_FORMAT_NAME));
    return MMIO_SUCCESS;
}
