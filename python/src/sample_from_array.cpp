#include "sample_from_array.h"

#include <cmath>
#include <limits>

namespace wdfpy {

namespace {

constexpr double kFullScale = 2147483648.0;  // 2^31

// libsndfile's clipping conversion to a 32-bit sample: values at or above
// the largest sample, at or below the smallest, are clipped; NaN, which no
// comparison takes, meets lrint() and becomes the lowest value as there.
int32_t ScaledToInt32(double scaled) {
    if (std::isnan(scaled)) return std::numeric_limits<int32_t>::min();
    if (scaled >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (scaled <= -kFullScale) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(std::lrint(scaled));
}

int16_t Top16(int32_t sample) { return static_cast<int16_t>(sample >> 16); }

}  // namespace

void SamplesToInt16(const double *in, size_t count, int16_t *out) {
    for (size_t i = 0; i < count; ++i) out[i] = Top16(ScaledToInt32(in[i] * kFullScale));
}

void SamplesToInt16(const float *in, size_t count, int16_t *out) {
    // Scaling by a power of two is exact in double as in float.
    for (size_t i = 0; i < count; ++i) out[i] = Top16(ScaledToInt32(static_cast<double>(in[i]) * kFullScale));
}

void SamplesToInt16(const int32_t *in, size_t count, int16_t *out) {
    for (size_t i = 0; i < count; ++i) out[i] = Top16(in[i]);
}

}  // namespace wdfpy
