/*
 * Finds the closest known word by scoring candidates with EditDistance, and falls back to a prefix
 * match when none is close enough to be a slip. NearestWord drives both passes, and nothing is
 * kept between calls.
 */
#include "suggest.h"

#include <algorithm>

namespace wdftool {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours.
size_t EditDistance(const std::string &a, const std::string &b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap extends the solution before both letters: "ab" to "ba" costs d[0][0] + 1 = 1,
            // not 2 substitutions.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

}  // namespace

std::string NearestWord(const std::string &typed, const std::vector<std::string> &candidates) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    const size_t dashes = typed.find_first_not_of('-') == std::string::npos ? typed.size() : typed.find_first_not_of('-');
    const size_t letters = typed.size() - dashes;
    for (const std::string &c : candidates) {
        const size_t distance = EditDistance(typed, c);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = c;
        }
    }
    // Leading dashes count in the distance but not in letters: one edit needs at least 3 letters,
    // two edits at least 5. Equal distances keep the earlier candidate.
    if (!best.empty() && bestDistance <= 2 && 2 * bestDistance < letters) return best;
    // A start long enough to mean one word.
    if (letters >= 3) {
        for (const std::string &c : candidates) {
            if (c.size() > typed.size() && c.compare(0, typed.size(), typed) == 0) return c;
        }
    }
    return "";
}

}  // namespace wdftool
