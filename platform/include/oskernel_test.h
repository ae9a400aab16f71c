/*
 * oskernel_test.h - fault injection and bookkeeping of the kernel stand-in,
 * for tests, fuzz targets and benchmarks only.
 *
 * These calls are no part of the kernel interface: libmmio.so exports them
 * under a version of their own (MMIO_TEST_1), apart from the interface of
 * mmio.h and oskernel.h (MMIO_1), and an application never needs them.
 *
 * The counters and the armed failure are process wide, so a test that arms
 * a failure must not share the process with other threads that take memory
 * objects meanwhile.
 */
#ifndef OSKERNEL_TEST_H
#define OSKERNEL_TEST_H

#include "oskernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \return the memory objects reserved by DosAllocMem and not yet released
 *         by DosFreeMem, process wide: a test compares it before and after
 *         to find leaks.
 */
LONG DosTestLiveMemObjects(void);

/**
 * \return the calls of DosAllocMem and DosSetMem so far, process wide,
 *         counting those that failed but not those refused for bad
 *         arguments.
 */
ULONG DosTestMemCallCount(void);

/**
 * Makes a memory call fail with ERROR_NOT_ENOUGH_MEMORY.
 *
 * \param k       the call to fail: the k-th call of DosAllocMem or DosSetMem
 *                from now on, counted from 1; 0 turns failures off.
 * \param fEvery  non-zero: every call from the k-th on fails, until
 *                failures are turned off.
 */
void DosTestFailMemCall(ULONG k, ULONG fEvery);

#ifdef __cplusplus
}
#endif

#endif /* OSKERNEL_TEST_H */
