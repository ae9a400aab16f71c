// block_choice.h - which block a seek must land on, by the definition: the
// closing entry for a target at or beyond the total, else the last block
// whose start is at most the target, found by a linear scan (no search the
// implementation might share).
#ifndef WDF_TESTS_BLOCK_CHOICE_H
#define WDF_TESTS_BLOCK_CHOICE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wdftest {

// starts: the decoded start of every block, then the total. Returns the
// index of the chosen block, or starts.size() - 1 for the closing entry.
template <typename Position>
size_t ChooseLinearly(const std::vector<Position> &starts, uint64_t ullTarget) {
    const size_t count = starts.size() - 1;
    if (ullTarget >= starts[count]) return count;
    size_t i = 0;
    while (i < count && ullTarget >= starts[i]) ++i;
    return i - 1;
}

}  // namespace wdftest

#endif
