// sample_convert.h - the file's own samples (unsigned 8-bit, signed 16-bit
// little-endian) to and from what callers read and write, as libsndfile
// converts them.
#ifndef WDF_LIB_SAMPLE_CONVERT_H
#define WDF_LIB_SAMPLE_CONVERT_H

#include <cstddef>
#include <cstdint>

namespace wdflib {

// n samples of pcm, of bits 8 or 16, to the caller's type.
void PcmToInt16(const uint8_t *pcm, size_t n, unsigned bits, int16_t *out);
void PcmToInt32(const uint8_t *pcm, size_t n, unsigned bits, int32_t *out);
void PcmToFloat(const uint8_t *pcm, size_t n, unsigned bits, float *out);

// n 16-bit samples to the file's own samples of bits 8 or 16.
void Int16ToPcm(const int16_t *in, size_t n, unsigned bits, uint8_t *pcm);

}  // namespace wdflib

#endif
