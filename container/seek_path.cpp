#include "wdf_paths.h"
// Placeholder until the seek path lands.
LONG WdfSeekFile(MMIOINFO *, intptr_t, intptr_t) { return MMIO_ERROR; }
LONG WdfBuildBlockIndex(WdfInstance *) { return MMIO_ERROR; }
