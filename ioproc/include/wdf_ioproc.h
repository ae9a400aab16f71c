/* wdf_ioproc.h - the entry point of the WDF IOProc (libwdfioproc.so), for
 * hosts that install it with mmioInstallIOProc or load it by name.
 *
 * The IOProc lets an application of the MMIO layer read, write, seek and
 * identify WDF files as if they held plain PCM: install it under the FOURCC
 * "WDF " and open files with that FOURCC in MMIOINFO.fccIOProc, or let
 * identification pick it. What a caller must know beyond mmio.h:
 *
 * Opening
 *  - The MMIOINFO passed to mmioOpen must be zeroed apart from the fields
 *    the caller sets: the IOProc reads aulInfo[0] and fccChildIOProc.
 *  - aulInfo[0], on an open that writes, chooses the encoder: 0 is the
 *    standard encoder; 1 chooses each code for the smallest squared error
 *    on its sample and the next; 2, 3 and 4 search each block for the
 *    smallest squared error, looking further ahead at each level (slower,
 *    smaller error). Values above 4 encode as 4. Every level writes blocks
 *    of the same sizes that any standard decoder reads. A record left
 *    unzeroed therefore records with a search level.
 *  - fccChildIOProc names the storage system that carries the file (0:
 *    found from the name). It must be a storage system: an installed
 *    IOProc that answers MMIOM_GETFORMATINFO as a file-format IOProc
 *    (this one included) makes the open fail with MMIO_ERROR, before any
 *    child is opened.
 *
 * Reading (mmioRead)
 *  - Reads deliver whole multiples of 4 bytes, so a read of 1 to 3 bytes
 *    answers 0; the one exception is a read that ends at a crafted 8-bit
 *    block of odd code count, which may deliver 2 bytes more.
 *  - A read stops at a block it cannot deliver (damaged or refused) and
 *    answers what it delivered, possibly 0; the next read carries on
 *    behind that block. A 0 is the end of the file only when the next read
 *    also answers 0.
 *  - A count below 0 answers MMIO_ERROR and touches nothing.
 *
 * Writing (mmioWrite)
 *  - Every write becomes one compressed block appended to the file. Only
 *    whole groups of 16 bytes (16-bit audio) or 8 bytes (8-bit audio) are
 *    coded; the rest of each write is not stored.
 *  - The answer is the number of compressed bytes written, not the PCM
 *    bytes taken; 0 when nothing could be coded (or before a header was
 *    set on a new file); MMIO_ERROR when the storage system failed.
 *  - A count below 0 answers MMIO_ERROR and writes nothing.
 *  - A file opened for reading and writing whose blocks end in a partial
 *    block header or in a block cut short by the end of the file takes no
 *    writes (MMIO_ERROR): a block behind such a tail could never be read
 *    back. A file opened with MMIO_WRITE alone cannot be read, so it is
 *    appended to as it stands, whatever its tail.
 *  - After a storage system that accepted only part of a block, every
 *    later write answers MMIO_ERROR.
 *  - Reads and writes may alternate on a file opened for reading and
 *    writing: writes always append, and reads go on where they were.
 *
 * Seeking (mmioSeek)
 *  - Positions are signed 32-bit offsets in the decoded PCM. Seeks land on
 *    the start of the block that holds the target and answer that
 *    position, at or before the one asked for.
 *  - MMIO_SEEK_END counts a positive offset backwards from the end.
 *  - The total that MMIO_SEEK_END measures from counts every block by its
 *    header, also blocks that reads skip as damaged, so it can exceed what
 *    reads deliver.
 *  - In a file longer than 2^31 - 1 bytes only the blocks within that reach
 *    can be sought; the total then counts those blocks.
 */
#ifndef WDF_IOPROC_H
#define WDF_IOPROC_H

#include <stdint.h>

#include "mmio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The IOProc's one entry point, in the PMMIOPROC shape: pmmioinfo is the
 * file's MMIOINFO (null for MMIOM_GETFORMATINFO, MMIOM_GETFORMATNAME and
 * MMIOM_IDENTIFYFILE), usMsg the message, lParam1 and lParam2 as mmio.h
 * documents for each message. Returns the message's answer; MMIO_ERROR for
 * a bad argument or a message that needs an open file when there is none.
 * Messages it does not handle go to the child file. Calls for one file must
 * not run at the same time; different files are independent. */
LONG MMIOENTRY(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);

#ifdef __cplusplus
}
#endif

#endif
