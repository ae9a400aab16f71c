// classify.h - why the first bytes of a file are not a WDF header, in the
// words the wdf tool uses.
#ifndef WDF_LIB_CLASSIFY_H
#define WDF_LIB_CLASSIFY_H

#include <cstddef>
#include <cstdint>

namespace wdflib {

// Judges the first n bytes (at most 44) of a file of ullFileSize bytes.
// WDF_OK for a WDF header; else WDF_ERR_NOT_WDF or WDF_ERR_BAD_HEADER with
// the cause in szWhy ("is a plain RIFF WAVE file, not a WDF file (...)").
int ClassifyHeader(const uint8_t *pb, size_t n, uint64_t ullFileSize, char *szWhy, size_t cbWhy);

}  // namespace wdflib

#endif
