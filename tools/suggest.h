// suggest.h - the word a user most likely meant, for "did you mean".
#ifndef WDF_TOOLS_SUGGEST_H
#define WDF_TOOLS_SUGGEST_H

#include <string>
#include <vector>

namespace wdftool {

// The candidate nearest to typed (fewest edits, a swap of neighbours
// counting one), when it is near enough to be a slip: at most 2 edits,
// and fewer than half the typed length; or a candidate that typed is the
// start of. "" when none is.
std::string NearestWord(const std::string &typed, const std::vector<std::string> &candidates);

}  // namespace wdftool

#endif
