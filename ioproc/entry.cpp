// The entry point of the WDF IOProc: one switch from message number to
// handler; every other message goes to the child file.
#include "handlers.h"
#include "wdf_paths.h"

// Turns each message into a call with just the arguments its handler needs and returns the answer
// unchanged. Handlers share state through the instance record that open hangs on the MMIOINFO and
// close frees, so messages about a file rely on an earlier open. Identify and the two format
// queries are not passed the MMIOINFO, so they also work when it is null.
extern "C" __attribute__((visibility("default"))) LONG MMIOENTRY(void *pmmioinfo, USHORT usMsg,
                                                                 intptr_t lParam1, intptr_t lParam2) {
    auto *pInfo = static_cast<MMIOINFO *>(pmmioinfo);
    LONG lResult = MMIO_ERROR;
    switch (usMsg) {
        case MMIOM_CLOSE: lResult = WdfCloseFile(pInfo); break;
        case MMIOM_OPEN: lResult = WdfOpenFile(pInfo, lParam1); break;
        case MMIOM_READ: lResult = WdfReadFile(pInfo, lParam1, lParam2); break;
        case MMIOM_SEEK: lResult = WdfSeekFile(pInfo, lParam1, lParam2); break;
        case MMIOM_WRITE: lResult = WdfWriteFile(pInfo, lParam1, lParam2); break;
        case MMIOM_IDENTIFYFILE: lResult = WdfIdentifyFile(lParam1, lParam2); break;
        case MMIOM_GETHEADER: lResult = WdfGetHeader(pInfo, lParam1, lParam2); break;
        case MMIOM_SETHEADER: lResult = WdfSetHeader(pInfo, lParam1); break;
        case MMIOM_QUERYHEADERLENGTH: lResult = WdfQueryHeaderLength(pInfo); break;
        case MMIOM_GETFORMATNAME: lResult = WdfGetFormatName(lParam1, lParam2); break;
        case MMIOM_GETFORMATINFO: lResult = WdfGetFormatInfo(lParam1); break;
        default: lResult = WdfForwardMessage(pInfo, usMsg, lParam1, lParam2); break;
    }
    return lResult;
}

LONG WdfForwardMessage(MMIOINFO *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    if (pmmioinfo == nullptr) return MMIO_ERROR;
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    // The record can exist without a child, since an open that writes succeeds even when the
    // child's open failed.
    if (pInstance == nullptr || pInstance->hmmioChild == nullptr) {
        pmmioinfo->ulErrorRet = WDF_ERR_NO_FILE;
        return static_cast<LONG>(WDF_ERR_NO_FILE);
    }
    const LONG lChildResult = mmioSendMessage(pInstance->hmmioChild, usMsg, lParam1, lParam2);
    if (lChildResult != 0) return lChildResult;
    // Zero alone does not tell success from failure, so the child's last error replaces
    // ulErrorRet; a nonzero answer, negative ones included, leaves it untouched.
    pmmioinfo->ulErrorRet = mmioGetLastError(pInstance->hmmioChild);
    return 0;
}
