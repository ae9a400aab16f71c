#include "handlers.h"
// Placeholder until identification lands.
LONG WdfIdentifyFile(intptr_t, intptr_t) { return MMIO_ERROR; }
