// exact_split.h - the path splitter called with four heap buffers of
// exactly the path's length plus its terminator, so that the address
// sanitizer sees any write past one; for the path tests and the path fuzz
// target.
#ifndef WDF_TESTS_EXACT_SPLIT_H
#define WDF_TESTS_EXACT_SPLIT_H

#include <string>

#include "mmio.h"

namespace wdftest {

struct SplitParts {
    std::string drive, dir, name, ext;
    ULONG ulResult = 0;
    // The first output (0 drive, 1 directory, 2 name, 3 extension) that is
    // not terminated within its buffer, or -1; such an output stays empty.
    int iUnterminated = -1;
};

SplitParts SplitIntoExactBuffers(const std::string &path);

}  // namespace wdftest

#endif
