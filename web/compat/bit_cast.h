// bit_cast.h - std::bit_cast for a C++ library that predates it.
//
// The page's build force-includes this header into the project's sources:
// the WebAssembly toolchain's libc++ has <bit> without std::bit_cast, which
// the compiler itself provides as __builtin_bit_cast. Where the library has
// it, this header adds nothing.
#ifndef WDF_WEB_COMPAT_BIT_CAST_H
#define WDF_WEB_COMPAT_BIT_CAST_H

#ifdef __cplusplus
#include <bit>

#if !defined(__cpp_lib_bit_cast)
#include <type_traits>

namespace std {
template <class To, class From>
    requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>)
constexpr To bit_cast(const From &from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
#endif

#endif
