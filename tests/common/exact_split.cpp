/*
 * Calls WdfSplitPath once on freshly filled buffers, then copies out just the outputs that have a
 * terminator within bounds.
 */
#include "exact_split.h"

#include <cstring>
#include <memory>

#include "path_split.h"

namespace wdftest {

SplitParts SplitIntoExactBuffers(const std::string &path) {
    const size_t cb = path.size() + 1;
    std::unique_ptr<char[]> apBuffers[4];
    for (auto &p : apBuffers) {
        p.reset(new char[cb]);
        // A nonzero fill means any terminator found later was written by the splitter.
        std::memset(p.get(), 0x7E, cb);
    }
    SplitParts parts;
    parts.ulResult =
        WdfSplitPath(path.c_str(), apBuffers[0].get(), apBuffers[1].get(), apBuffers[2].get(), apBuffers[3].get());
    std::string *apOut[4] = {&parts.drive, &parts.dir, &parts.name, &parts.ext};
    for (int i = 0; i < 4; ++i) {
        // Bounding the search by cb (4 for "a.b") keeps the string copy from reading past the
        // buffer.
        if (std::memchr(apBuffers[i].get(), '\0', cb) != nullptr) {
            *apOut[i] = apBuffers[i].get();
        } else if (parts.iUnterminated < 0) {
            // Starts at -1, so the lowest failing index sticks.
            parts.iUnterminated = i;
        }
    }
    return parts;
}

}  // namespace wdftest
