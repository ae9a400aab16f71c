// The library's version.
#include "wdf.h"

// Two levels, so that the version macros expand before # quotes them.
#define WDF_STRINGIFY2(x) #x
#define WDF_STRINGIFY(x) WDF_STRINGIFY2(x)

extern "C" {

uint32_t wdf_version(void) {
    // 1.2.3 packs to 0x010203; a patch above 255 would spill into minor.
    return (uint32_t{WDF_VERSION_MAJOR} << 16) | (uint32_t{WDF_VERSION_MINOR} << 8) | uint32_t{WDF_VERSION_PATCH};
}

const char *wdf_version_string(void) {
    return WDF_STRINGIFY(WDF_VERSION_MAJOR) "." WDF_STRINGIFY(WDF_VERSION_MINOR) "." WDF_STRINGIFY(WDF_VERSION_PATCH);
}

}  // extern "C"
