// sample_from_array.h - the 16-bit samples that a recording takes, from
// the sample types of numpy arrays, converted as python-soundfile's writes
// convert them (libsndfile with clipping on, which python-soundfile always
// turns on), so that code moved from soundfile.write() writes the same
// audio.
//
// A float sample x becomes round(x * 2^31) clipped to 32 bits (NaN to the
// lowest value), then the top 16 bits; a 32-bit sample its top 16 bits.
// libwdf takes an 8-bit recording's samples from 16-bit ones as
// (x >> 8) + 128, and composed with these that is exactly libsndfile's own
// conversion to unsigned 8-bit (the top 8 bits, plus 128).
#ifndef WDF_PYTHON_SAMPLE_FROM_ARRAY_H
#define WDF_PYTHON_SAMPLE_FROM_ARRAY_H

#include <cstddef>
#include <cstdint>

namespace wdfpy {

void SamplesToInt16(const double *in, size_t count, int16_t *out);
void SamplesToInt16(const float *in, size_t count, int16_t *out);
void SamplesToInt16(const int32_t *in, size_t count, int16_t *out);

}  // namespace wdfpy

#endif
