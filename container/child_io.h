// child_io.h - reads and relative moves on the child file for the read and
// seek paths, with the child's short answers and failures told apart.
#ifndef WDF_CONTAINER_CHILD_IO_H
#define WDF_CONTAINER_CHILD_IO_H

#include <cstdint>

#include "mmio.h"

// Reads up to ulCount bytes into pbOut. A short answer is not taken for
// the end of the file: the read goes on until the count is reached or the
// child answers 0 (end of file) or fails. Returns the bytes read; *pfFailed
// is set when the child failed.
ULONG WdfReadChild(HMMIO hmmioChild, BYTE *pbOut, ULONG ulCount, bool *pfFailed);

// Moves the child back by ullCount bytes from where it stands, in steps
// that a signed 32-bit offset can express. False when a move fails.
bool WdfSeekChildBack(HMMIO hmmioChild, uint64_t ullCount);

// Moves the child forward over ullCount bytes without keeping them: by
// relative moves while the child takes them (also past the end of the
// file, where the next read then finds the end), else by reading them
// into a small buffer of its own. Returns the bytes passed over; *pfFailed
// is set when the child failed. Fewer than ullCount without a failure
// means that the file ended.
uint64_t WdfSkipChild(HMMIO hmmioChild, uint64_t ullCount, bool *pfFailed);

#endif
