// The general texts of the statuses.
#include "wdf.h"

extern "C" {

// Returns string literals, so the pointer stays valid for the whole run and the caller must
// neither free nor modify it. It needs no handle, since the text depends on the status alone.
const char *wdf_strerror(int status) {
    switch (status) {
        case WDF_OK: return "success";
        case WDF_ERR_INVALID_ARGUMENT: return "invalid argument";
        case WDF_ERR_BAD_STATE: return "not allowed in the handle's state";
        case WDF_ERR_NO_MEMORY: return "out of memory";
        case WDF_ERR_NOT_FOUND: return "no such file";
        case WDF_ERR_OPEN: return "the file cannot be opened";
        case WDF_ERR_NOT_WDF: return "not a WDF file";
        case WDF_ERR_BAD_HEADER: return "the WDF header is damaged";
        case WDF_ERR_IO: return "the file's storage failed";
        case WDF_ERR_NOT_SEEKABLE: return "the stream cannot seek";
        case WDF_ERR_TOO_LARGE: return "the recording would grow past 2^31 - 1 bytes";
        case WDF_ERR_MMIO: return "the MMIO layer or the WDF IOProc refused";
        // Keeps the result non-null for a number outside the list, so callers can print it
        // unchecked.
        default: return "unknown status";
    }
}

}  // extern "C"
