/*
 * oskernel.h - the kernel services of this host: memory objects, the time
 * slice and the code page.
 *
 * Memory objects are reserved with DosAllocMem, committed with DosSetMem and
 * released with DosFreeMem. The kernel counts the objects that are alive
 * and, for tests, can be told to fail a chosen call.
 */
#ifndef OSKERNEL_H
#define OSKERNEL_H

#include "mmio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NO_ERROR 0UL
#define ERROR_NOT_ENOUGH_MEMORY 8UL
#define ERROR_INVALID_PARAMETER 87UL
#define ERROR_INVALID_ADDRESS 487UL

#define PAG_READ 0x0001UL
#define PAG_WRITE 0x0002UL
#define PAG_EXECUTE 0x0004UL
#define PAG_COMMIT 0x0010UL
#define PAG_DEFAULT 0x0400UL

/* Reserves cb bytes (cb > 0) and stores the base address in *ppb. */
APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG flag);
/* Commits cb bytes from the base pb of an object (PAG_COMMIT). The
 * contents of committed memory are not defined. */
APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag);
/* Releases the object whose base is pb. */
APIRET DosFreeMem(PVOID pb);
/* 0 gives up the rest of the time slice; otherwise sleeps msec. */
APIRET DosSleep(ULONG msec);

/* Code pages: 437 and 1208 (UTF-8, the default of this host) have no
 * double-byte characters; 932 has the lead-byte ranges 0x80-0x9E and
 * 0xE0-0xFC. */
APIRET DosSetProcessCp(ULONG cp);
/* Stores the process code page in arCP[0] (cb >= 4) and 4 in *pcCP. */
APIRET DosQueryCp(ULONG cb, ULONG *arCP, ULONG *pcCP);
/* Stores the lead-byte ranges of the process code page in pBuf as pairs
 * (first, last), closed by the pair (0, 0). country may be null. */
APIRET DosQueryDBCSEnv(ULONG cb, void *country, CHAR *pBuf);

/* ---- Test hooks --------------------------------------------------------- */

/* Memory objects reserved and not yet released, process wide. */
LONG DosTestLiveMemObjects(void);
/* Calls of DosAllocMem and DosSetMem so far, process wide. */
ULONG DosTestMemCallCount(void);
/* Makes the k-th memory call (DosAllocMem or DosSetMem, k counted from 1 at
 * this call) fail with ERROR_NOT_ENOUGH_MEMORY; k = 0 turns failures off.
 * With fEvery non-zero, every call from the k-th on fails. */
void DosTestFailMemCall(ULONG k, ULONG fEvery);

#ifdef __cplusplus
}
#endif

#endif /* OSKERNEL_H */
