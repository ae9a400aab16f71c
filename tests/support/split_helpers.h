// split_helpers.h - helpers of the path-splitting tests: raw bytes written
// inline as "{hh..}", a split into buffers of exactly the path's length,
// printable forms of byte strings and a scoped process code page.
#ifndef WDF_TESTS_SUPPORT_SPLIT_HELPERS_H
#define WDF_TESTS_SUPPORT_SPLIT_HELPERS_H

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "exact_split.h"
#include "oskernel.h"
#include "wdf_builders.h"

namespace wdftest {

// "C:\\{835C}x" -> the bytes C : \ 0x83 0x5C x. Text outside braces is
// taken as it stands.
inline std::string ExpandBytes(const char *pszText) {
    std::string out;
    for (const char *p = pszText; *p != '\0'; ++p) {
        if (*p != '{') {
            out += *p;
            continue;
        }
        const char *pClose = std::strchr(p, '}');
        if (pClose == nullptr) throw std::invalid_argument("unclosed {hex}");
        const Bytes bytes = FromHex(std::string_view(p + 1, static_cast<size_t>(pClose - p - 1)));
        out.append(bytes.begin(), bytes.end());
        p = pClose;
    }
    return out;
}

// Bytes outside printable ASCII as {hh}, so that a failure shows them.
inline std::string Printable(const std::string &s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += '{';
            out += kHex[b >> 4];
            out += kHex[b & 15];
            out += '}';
        }
    }
    return out + "\"";
}

// Splits into buffers of exactly the path's length (exact_split.h) and
// checks that every output is terminated within its buffer.
inline SplitParts SplitWithExactBuffers(const std::string &path) {
    const SplitParts parts = SplitIntoExactBuffers(path);
    EXPECT_EQ(parts.iUnterminated, -1) << "output " << parts.iUnterminated << " is not terminated within its buffer";
    return parts;
}

// Sets the process code page for a scope and puts back UTF-8, the host's
// default.
class CodePageGuard {
public:
    explicit CodePageGuard(ULONG ulCodePage) { EXPECT_EQ(DosSetProcessCp(ulCodePage), NO_ERROR); }
    ~CodePageGuard() { DosSetProcessCp(1208); }
    CodePageGuard(const CodePageGuard &) = delete;
    CodePageGuard &operator=(const CodePageGuard &) = delete;
};

}  // namespace wdftest

#endif
