// byte_order.h - little-endian integers and FOURCCs in byte buffers.
//
// Every integer of a WDF file is little-endian. Records are read and written
// through these helpers, byte by byte, never by casting a buffer.
#ifndef WDF_SUPPORT_BYTE_ORDER_H
#define WDF_SUPPORT_BYTE_ORDER_H

#include <cstdint>

inline uint16_t WdfGetLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t WdfGetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void WdfPutLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void WdfPutLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A FOURCC is stored as its four characters in reading order, which is the
// little-endian form of its value.
inline bool WdfFourccAt(const uint8_t *p, const char (&text)[5]) {
    return p[0] == static_cast<uint8_t>(text[0]) && p[1] == static_cast<uint8_t>(text[1]) &&
           p[2] == static_cast<uint8_t>(text[2]) && p[3] == static_cast<uint8_t>(text[3]);
}

inline void WdfPutFourcc(uint8_t *p, const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(text[i]);
}

#endif
