/*
 * Takes memory in two steps, reserving an object and then committing it, and gives the object back
 * when the commit fails, so callers get usable memory or null.
 */
#include "lib_memory.h"

#include <cstdint>

#include "oskernel.h"

namespace wdflib {

void *AllocMemory(size_t n) {
    if (n == 0 || n > UINT32_MAX) return nullptr;
    const auto ulSize = static_cast<ULONG>(n);
    PVOID p = nullptr;
    if (DosAllocMem(&p, ulSize, PAG_READ | PAG_WRITE) != NO_ERROR) return nullptr;
    if (DosSetMem(p, ulSize, PAG_COMMIT | PAG_READ | PAG_WRITE) != NO_ERROR) {
        DosFreeMem(p);
        return nullptr;
    }
    return p;
}

void FreeMemory(void *p) {
    if (p != nullptr) DosFreeMem(p);
}

}  // namespace wdflib
