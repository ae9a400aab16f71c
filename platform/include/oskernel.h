/*
 * oskernel.h - the kernel services of this host: memory objects, the time
 * slice and the code page.
 *
 * A memory object is reserved with DosAllocMem, committed with DosSetMem
 * before it is touched, and released with DosFreeMem. Every call returns
 * NO_ERROR or an ERROR_* number and may be called from any thread at any
 * time. Fault injection for tests is declared in oskernel_test.h.
 */
#ifndef OSKERNEL_H
#define OSKERNEL_H

#include "mmio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define NO_ERROR 0UL
#define ERROR_NOT_ENOUGH_MEMORY 8UL
#define ERROR_INVALID_PARAMETER 87UL
#define ERROR_INVALID_ADDRESS 487UL

/* Attributes of memory objects. DosAllocMem needs at least one of read,
 * write and execute; DosSetMem needs PAG_COMMIT. The stand-in records no
 * protection: committed memory can be read and written whatever was asked. */
#define PAG_READ 0x0001UL
#define PAG_WRITE 0x0002UL
#define PAG_EXECUTE 0x0004UL
#define PAG_COMMIT 0x0010UL
/* With PAG_COMMIT: the pages keep the attributes given at DosAllocMem. */
#define PAG_DEFAULT 0x0400UL

/* Code pages that DosSetProcessCp accepts. */
#define CODEPAGE_US 437UL     /* single-byte */
#define CODEPAGE_JAPAN 932UL  /* lead bytes 0x80-0x9E and 0xE0-0xFC start double-byte characters */
#define CODEPAGE_UTF8 1208UL  /* the default of this host; no lead bytes are reported */

/**
 * Reserves a memory object of cb bytes.
 *
 * \param ppb   receives the base address, 16-byte aligned; unchanged on
 *              failure.
 * \param cb    its size in bytes, > 0.
 * \param flag  PAG_READ, PAG_WRITE and/or PAG_EXECUTE.
 * \return NO_ERROR; ERROR_INVALID_PARAMETER for a null ppb, a cb of 0 or a
 *         flag with none of the three; ERROR_NOT_ENOUGH_MEMORY when the
 *         memory cannot be had (or a test made the call fail).
 */
APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG flag);

/**
 * Commits the first cb bytes of an object, which may then be used. Their
 * contents are not defined.
 *
 * \param pb    the base of an object from DosAllocMem that was not freed.
 * \param cb    bytes to commit: 1 up to the object's size.
 * \param flag  PAG_COMMIT, normally with PAG_DEFAULT.
 * \return NO_ERROR; ERROR_INVALID_ADDRESS for a null pb or one that is not
 *         the base of a live object (the check reads the 16 bytes before
 *         pb: any other address than null or a base is undefined);
 *         ERROR_INVALID_PARAMETER for a cb of 0 or beyond the object, or no
 *         PAG_COMMIT; ERROR_NOT_ENOUGH_MEMORY when a test made the call
 *         fail.
 */
APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag);

/**
 * Releases the object whose base is pb; pb must not be used again.
 *
 * \return NO_ERROR; ERROR_INVALID_ADDRESS for a null pb or one that is not
 *         the base of a live object (as DosSetMem; releasing an object
 *         twice is undefined).
 */
APIRET DosFreeMem(PVOID pb);

/**
 * Gives up the rest of the time slice (msec 0) or sleeps msec milliseconds.
 *
 * \return NO_ERROR.
 */
APIRET DosSleep(ULONG msec);

/**
 * Sets the code page of the process (all threads), which DosQueryCp and
 * DosQueryDBCSEnv report.
 *
 * \param cp  CODEPAGE_US, CODEPAGE_JAPAN or CODEPAGE_UTF8.
 * \return NO_ERROR; ERROR_INVALID_PARAMETER for any other code page (the
 *         code page is unchanged).
 */
APIRET DosSetProcessCp(ULONG cp);

/**
 * The code page of the process.
 *
 * \param cb    the size of arCP in bytes, at least 4.
 * \param arCP  receives the code page in arCP[0].
 * \param pcCP  receives the bytes stored in arCP: 4.
 * \return NO_ERROR; ERROR_INVALID_PARAMETER for a null arCP or pcCP or a cb
 *         below 4 (nothing is stored).
 */
APIRET DosQueryCp(ULONG cb, ULONG *arCP, ULONG *pcCP);

/**
 * The lead-byte ranges of the process code page: bytes that start a
 * double-byte character.
 *
 * \param cb       the size of pBuf in bytes: 6 for CODEPAGE_JAPAN, 2
 *                 otherwise, are enough.
 * \param country  not used; may be null.
 * \param pBuf     receives the ranges as byte pairs (first, last), closed by
 *                 the pair (0, 0).
 * \return NO_ERROR; ERROR_INVALID_PARAMETER for a null pBuf or a cb too
 *         small for the ranges (nothing is stored).
 */
APIRET DosQueryDBCSEnv(ULONG cb, const void *country, CHAR *pBuf);

#ifdef __cplusplus
}
#endif

#endif /* OSKERNEL_H */
