#include "wdf_paths.h"
// Placeholder until the write path lands.
LONG WdfWriteFile(MMIOINFO *, intptr_t, intptr_t) { return 0; }
