// split_helpers.h - helpers of the path-splitting tests: raw bytes written
// inline as "{hh..}", a split into buffers of exactly the path's length,
// printable forms of byte strings and a scoped process code page.
#ifndef WDF_TESTS_SUPPORT_SPLIT_HELPERS_H
#define WDF_TESTS_SUPPORT_SPLIT_HELPERS_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "oskernel.h"
#include "path_split.h"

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
        for (++p; *p != '}'; p += 2) {
            if (p[0] == '\0' || p[1] == '\0') throw std::invalid_argument("unclosed {hex}");
            out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        }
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

struct SplitParts {
    std::string drive, dir, name, ext;
    ULONG ulResult = 0;
};

// Splits into four heap buffers of exactly strlen + 1 bytes each (so that
// the address sanitizer sees any write past them) and checks that each
// output is terminated within its buffer.
inline SplitParts SplitWithExactBuffers(const std::string &path) {
    const size_t cb = path.size() + 1;
    std::unique_ptr<char[]> apBuffers[4];
    for (auto &p : apBuffers) {
        p.reset(new char[cb]);
        std::memset(p.get(), 0x7E, cb);
    }
    SplitParts parts;
    parts.ulResult =
        WdfSplitPath(path.c_str(), apBuffers[0].get(), apBuffers[1].get(), apBuffers[2].get(), apBuffers[3].get());
    std::string *apOut[4] = {&parts.drive, &parts.dir, &parts.name, &parts.ext};
    for (int i = 0; i < 4; ++i) {
        const void *pEnd = std::memchr(apBuffers[i].get(), '\0', cb);
        EXPECT_NE(pEnd, nullptr) << "output " << i << " is not terminated within its buffer";
        if (pEnd != nullptr) *apOut[i] = apBuffers[i].get();
    }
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
