// wdf_paths.h - the read, seek and write paths between the application's
// stream of PCM bytes and the compressed blocks of the file.
#ifndef WDF_CONTAINER_WDF_PATHS_H
#define WDF_CONTAINER_WDF_PATHS_H

#include <cstdint>

#include "instance.h"
#include "mmio.h"

// MMIOM_READ: delivers up to lParam2 (rounded down to a multiple of 4) bytes
// of decoded PCM into lParam1. Bytes delivered, or -1 without a file or
// when the child fails before any byte was delivered.
LONG WdfReadFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2);

// Writes the 44-byte header at offset 0 from pSource's format and the size
// of everything behind it, and leaves the child at its end (having first
// remembered the read point). False when the child could not be moved to
// offset 0 (then nothing is written) or did not take the whole header.
bool WdfRewriteFileHeader(WdfInstance *pInstance, const MMAUDIOHEADER *pSource);

// Frees the block the read path holds and its PCM; the next read fetches
// a block afresh.
void WdfDropReadState(WdfInstance *pInstance);

// MMIOM_SEEK: moves to the start of the block holding the target decoded
// position (lParam1 from origin lParam2). The new position, or -1.
LONG WdfSeekFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2);

// Walks every block header once and fills the block index. 0, or -1 when
// the tables cannot be allocated or the child fails (the index then stays
// unbuilt).
LONG WdfBuildBlockIndex(WdfInstance *pInstance);

// Walks the block headers as the index walk does, without keeping them,
// and sets *pulEnd to the offset where the whole blocks end (the offset of
// a partial header or of a cut-short block, else the end of the file). 0,
// or -1 when the child fails; takes no memory.
LONG WdfFindBlocksEnd(WdfInstance *pInstance, ULONG *pulEnd);

// Frees the block index; the next seek builds it again.
void WdfDropBlockIndex(WdfInstance *pInstance);

// The file offset where the walk of a built index ended: the end of the
// last whole block.
ULONG WdfIndexEnd(const WdfInstance *pInstance);

// Enters a block of ulBlockLength bytes (header at pbBlock) just appended
// at file offset ulOffset into a built index, so that seeks and the total
// cover it. Drops the index when the block does not continue it or the
// tables cannot grow.
void WdfExtendBlockIndex(WdfInstance *pInstance, ULONG ulOffset, const BYTE *pbBlock, ULONG ulBlockLength);

// MMIOM_WRITE: encodes lParam2 bytes of PCM at lParam1 into one block and
// appends it. The bytes the child accepted, 0 when nothing was written, -1
// when the child write failed.
LONG WdfWriteFile(MMIOINFO *pmmioinfo, intptr_t lParam1, intptr_t lParam2);

#endif
