// Feeds arbitrary byte strings to the path splitter. The first byte picks
// the code page (odd: 932, with double-byte characters; even: UTF-8); the
// rest, up to the first zero byte, is the path. Every output must lie
// within a buffer of the path's length, and the parts must put the path
// back together: the drive, the directory, the base name and the extension
// in a row, where the separator that ends a root or share name opens the
// directory as well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exact_split.h"
#include "oskernel.h"
#include "path_split.h"

namespace {

using wdftest::SplitIntoExactBuffers;
using wdftest::SplitParts;

[[noreturn]] void Fail(const char *pszWhat, const std::string &path) {
    std::fprintf(stderr, "fuzz_path: %s; path of %zu bytes:", pszWhat, path.size());
    for (unsigned char b : path) std::fprintf(stderr, " %02X", b);
    std::fprintf(stderr, "\n");
    std::abort();
}

void Check(bool fHolds, const char *pszWhat, const std::string &path) {
    if (!fHolds) Fail(pszWhat, path);
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool HasSep(const std::string &s) { return s.find_first_of("\\/") != std::string::npos; }

// The split into buffers of exactly the path's length: the result is 0
// and every output ends within its buffer.
SplitParts Split(const std::string &path) {
    const SplitParts parts = SplitIntoExactBuffers(path);
    Check(parts.ulResult == 0, "result is not 0", path);
    Check(parts.iUnterminated < 0, "output not terminated in its buffer", path);
    return parts;
}

void CheckParts(const std::string &path, const SplitParts &parts, bool fSingleByte) {
    Check(parts.ext.empty() || parts.ext[0] == '.', "extension does not start with a dot", path);
    Check(parts.drive.empty() == parts.dir.empty(), "drive and directory not found together", path);
    Check(parts.dir.empty() || IsSep(parts.dir.front()), "directory does not start with a separator", path);
    Check(parts.dir.empty() || IsSep(parts.dir.back()), "directory does not end with a separator", path);

    if (parts.drive.empty()) {
        Check(parts.name + parts.ext == path, "base name and extension are not the path", path);
    } else if (IsSep(path[0])) {
        Check(IsSep(parts.drive.back()), "root or share name does not end with a separator", path);
        Check(parts.drive.back() == parts.dir.front(), "directory does not repeat the share's separator", path);
        Check(parts.drive + parts.dir.substr(1) + parts.name + parts.ext == path, "parts are not the path", path);
    } else {
        Check(!HasSep(parts.drive), "drive holds a separator", path);
        Check(parts.drive + parts.dir + parts.name + parts.ext == path, "parts are not the path", path);
    }

    if (fSingleByte) {
        // Without double-byte characters every separator and dot counts.
        Check(!HasSep(parts.ext), "extension holds a separator", path);
        Check(parts.ext.empty() || parts.ext.find('.', 1) == std::string::npos, "extension holds a second dot",
              path);
        if (!parts.drive.empty()) Check(!HasSep(parts.name), "base name holds a separator", path);
        if (parts.ext.empty()) {
            const size_t lastSep = path.find_last_of("\\/");
            const size_t lastDot = path.rfind('.');
            Check(lastDot == std::string::npos || (lastSep != std::string::npos && lastDot < lastSep),
                  "a dot in the last component was not taken", path);
        }
    }
}

bool HasLeadByte932(const std::string &s) {
    for (unsigned char b : s) {
        if ((b >= 0x80 && b <= 0x9E) || (b >= 0xE0 && b <= 0xFC)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool fDoubleByte = (data[0] & 1) != 0;
    const char *pBegin = reinterpret_cast<const char *>(data + 1);
    const size_t cbRest = size - 1;
    const void *pZero = std::memchr(pBegin, '\0', cbRest);
    const size_t cbPath = pZero != nullptr ? static_cast<size_t>(static_cast<const char *>(pZero) - pBegin) : cbRest;
    const std::string path(pBegin, cbPath);

    DosSetProcessCp(fDoubleByte ? 932 : 1208);
    const SplitParts parts = Split(path);
    CheckParts(path, parts, !fDoubleByte);

    if (fDoubleByte) {
        // With no lead byte in the path the code page cannot matter.
        DosSetProcessCp(1208);
        const SplitParts single = Split(path);
        CheckParts(path, single, true);
        if (!HasLeadByte932(path)) {
            Check(single.drive == parts.drive && single.dir == parts.dir && single.name == parts.name &&
                      single.ext == parts.ext,
                  "code page changed the split of a path without lead bytes", path);
        }
    }

    // The extension as identification treats it.
    std::string ext = parts.ext;
    WdfUpperAscii(ext.data());
    for (size_t i = 0; i < ext.size(); ++i) {
        Check(!(ext[i] >= 'a' && ext[i] <= 'z'), "lower-case letter left", path);
    }
    const bool fWdf = WdfExtensionEquals(ext.c_str(), ".WDF") != 0;
    Check(fWdf == (ext == ".WDF"), "extension match differs from equality", path);
    DosSetProcessCp(1208);
    return 0;
}
