/*
 * Converts runs of samples between 8-bit unsigned or 16-bit signed PCM and int16, int32 or float,
 * with no state kept between calls. Going to integers, a sample fills the top bits of the result;
 * floats land in [-1, 1). Any width but 16 is handled as 8-bit, and n counts samples, not frames.
 */
#include "sample_convert.h"

#include <bit>
#include <cstring>

namespace wdflib {

// PCM is little-endian; on such a host a 16-bit sample is copied as it is.
static_assert(std::endian::native == std::endian::little, "libwdf is built for little-endian hosts");

namespace {

int16_t Sample16(const uint8_t *pcm, size_t i) {
    // memcpy because pcm + 2 * i need not be aligned for int16_t.
    int16_t v;
    std::memcpy(&v, pcm + 2 * i, sizeof v);
    return v;
}

int Centered8(const uint8_t *pcm, size_t i) { return static_cast<int>(pcm[i]) - 128; }

}  // namespace

void PcmToInt16(const uint8_t *pcm, size_t n, unsigned bits, int16_t *out) {
    if (bits == 16) {
        std::memcpy(out, pcm, 2 * n);
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(Centered8(pcm, i) * 256);
}

void PcmToInt32(const uint8_t *pcm, size_t n, unsigned bits, int32_t *out) {
    if (bits == 16) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(Sample16(pcm, i)) * 65536;
        return;
    }
    // Multiplying avoids a left shift of a negative value; byte 0 gives -128 * 16777216 = -2^31,
    // which still fits.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(Centered8(pcm, i)) * 16777216;
}

void PcmToFloat(const uint8_t *pcm, size_t n, unsigned bits, float *out) {
    if (bits == 16) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(Sample16(pcm, i)) / 32768.0f;
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(Centered8(pcm, i)) / 128.0f;
}

void Int16ToPcm(const int16_t *in, size_t n, unsigned bits, uint8_t *pcm) {
    if (bits == 16) {
        std::memcpy(pcm, in, 2 * n);
        return;
    }
    // (x >> 8) + 128, the shift rounding down as libsndfile's does.
    for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<uint8_t>((in[i] >> 8) + 128);
}

}  // namespace wdflib
