// memory_block.h - memory blocks: kernel memory objects that hold every
// buffer living beyond one message (instance records, compressed blocks,
// index tables, codec output).
#ifndef WDF_SUPPORT_MEMORY_BLOCK_H
#define WDF_SUPPORT_MEMORY_BLOCK_H

#include "mmio.h"

// Usable bytes beyond the size asked for.
constexpr ULONG WDF_SLACK_BYTES = 1000;

// Obtains a committed, readable and writable block of ulSize +
// WDF_SLACK_BYTES bytes. Null when the kernel refuses, or when the size
// plus the slack does not fit 32 bits. Contents are not defined.
void *WdfAllocBlock(ULONG ulSize);

// Releases a block from WdfAllocBlock; a null address does nothing.
// Returns the kernel's result (0, or 0 for null); callers need not look.
ULONG WdfFreeBlock(void *pBlock);

#endif
