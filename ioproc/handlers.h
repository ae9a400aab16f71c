// handlers.h - the message handlers of the WDF IOProc and the entry point
// that dispatches to them.
//
// Every handler starts from the result -1 (MMIO_ERROR) unless its message
// says otherwise. Handlers that concern an open file test, in this order,
// the MMIOINFO pointer, its instance record and, where they use it, the
// child handle.
#ifndef WDF_IOPROC_HANDLERS_H
#define WDF_IOPROC_HANDLERS_H

#include <cstdint>

#include "instance.h"
#include "mmio.h"
#include "wdf_ioproc.h"

// Identity reported to the MMIO layer.
constexpr FOURCC WDF_FOURCC_IOPROC = mmioFOURCC('W', 'D', 'F', ' ');
constexpr char WDF_FORMAT_NAME[] = "RIFF WAVE WDF Digital Audio";
constexpr char WDF_DEFAULT_EXTENSION[] = "WDF";
constexpr ULONG WDF_CAPABILITY_FLAGS = 0xFF;
constexpr ULONG WDF_CODE_PAGE = 437;
constexpr ULONG WDF_LANGUAGE = 9;
constexpr ULONG WDF_AUDIO_HEADER_SIZE = 40;

// Error details left in ulErrorRet.
constexpr ULONG WDF_ERR_BUFFER_TOO_SHORT = 6510;
constexpr ULONG WDF_ERR_NULL_BUFFER = 6524;
constexpr ULONG WDF_ERR_DELETE_FAILED = 6533;
constexpr ULONG WDF_ERR_NO_FILE = static_cast<ULONG>(-2);

// Open and close (ioproc/open_close.cpp).
LONG WdfOpenFile(MMIOINFO *pmmioinfo, intptr_t lParam1);
LONG WdfCloseFile(MMIOINFO *pmmioinfo);

// Header and format queries (ioproc/header_queries.cpp).
LONG WdfGetHeader(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2);
LONG WdfSetHeader(MMIOINFO *pmmioinfo, intptr_t lParam1);
LONG WdfQueryHeaderLength(MMIOINFO *pmmioinfo);
LONG WdfGetFormatName(intptr_t lParam1, intptr_t lParam2);
LONG WdfGetFormatInfo(intptr_t lParam1);

// File identification (ioproc/identify.cpp).
LONG WdfIdentifyFile(intptr_t lParam1, intptr_t lParam2);

// Any other message goes to the child file (ioproc/entry.cpp).
LONG WdfForwardMessage(MMIOINFO *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);

#endif
