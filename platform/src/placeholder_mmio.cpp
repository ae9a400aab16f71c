// Placeholder until the MMIO stand-in lands: every call fails.
#include "mmio.h"
extern "C" {
HMMIO mmioOpen(char *, MMIOINFO *, ULONG) { return nullptr; }
// A count or position fails with -1, because 0 could pass for an empty transfer or the start of
// the file.
LONG mmioRead(HMMIO, char *, LONG) { return -1; }
LONG mmioWrite(HMMIO, const char *, LONG) { return -1; }
LONG mmioSeek(HMMIO, LONG, LONG) { return -1; }
USHORT mmioClose(HMMIO, USHORT) { return 1; }
LONG mmioSendMessage(HMMIO, USHORT, intptr_t, intptr_t) { return -1; }
ULONG mmioGetLastError(HMMIO) { return 0; }
// Status calls answer 0 for success, so failure is nonzero.
ULONG mmioIdentifyStorageSystem(char *, MMIOINFO *, FOURCC *) { return 1; }
ULONG mmioDetermineSSIOProc(char *, MMIOINFO *, FOURCC *, char *) { return 1; }
}
