#include "memory_block.h"

#include "oskernel.h"

void *WdfAllocBlock(ULONG ulSize) {
    if (ulSize > 0xFFFFFFFFUL - WDF_SLACK_BYTES) return nullptr;  // would wrap to a small block
    const ULONG ulTotal = ulSize + WDF_SLACK_BYTES;
    PVOID pBase = nullptr;
    // Readable and writable only: nothing in a block is ever executed.
    if (DosAllocMem(&pBase, ulTotal, PAG_READ | PAG_WRITE) != NO_ERROR) return nullptr;
    if (DosSetMem(pBase, ulTotal, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR) {
        DosFreeMem(pBase);
        return nullptr;
    }
    return pBase;
}

ULONG WdfFreeBlock(void *pBlock) {
    if (pBlock == nullptr) return 0;
    return DosFreeMem(pBlock);
}
