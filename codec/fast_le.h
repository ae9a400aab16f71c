// fast_le.h - little-endian stores for the codec's inner loops. Internal
// to codec/.
//
// Same results as WdfPutLe32 (support/byte_order.h), written as
// one memcpy of a value in little-endian order, which compilers turn into
// a single move; the byte-by-byte forms are not always merged when they
// sit among table loads, and the loops are store-bound.
#ifndef WDF_CODEC_FAST_LE_H
#define WDF_CODEC_FAST_LE_H

#include <bit>
#include <cstdint>
#include <cstring>

inline void WdfStoreLe32(uint8_t *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void WdfStoreLe64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

#endif
