// classify.h - why the first bytes of a file are not a WDF header, in the
// words the wdf tool uses.
#ifndef WDF_LIB_CLASSIFY_H
#define WDF_LIB_CLASSIFY_H

#include <cstddef>
#include <cstdint>

namespace wdflib {

// The four bytes at pb as text: printable characters as they are, every
// other byte as \xNN; szOut holds at least 17 bytes.
void FourccText(const uint8_t *pb, char *szOut, size_t cbOut);

// Judges the first n bytes (at most 44) of a file of ullFileSize bytes.
// WDF_OK for a WDF header; else WDF_ERR_NOT_WDF or WDF_ERR_BAD_HEADER with
// the cause in szWhy ("is a plain RIFF WAVE file, not a WDF file (...)").
int ClassifyHeader(const uint8_t *pb, size_t n, uint64_t ullFileSize, char *szWhy, size_t cbWhy);

}  // namespace wdflib

#endif
