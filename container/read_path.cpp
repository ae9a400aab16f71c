#include "wdf_paths.h"
// Placeholder until the read path lands.
LONG WdfReadFile(MMIOINFO *, intptr_t, intptr_t) { return MMIO_ERROR; }
