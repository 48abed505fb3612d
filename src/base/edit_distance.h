#pragma once
// How far a typed word is from a known one, for "did you mean" answers.
#include <algorithm>
#include <string_view>
#include <vector>

namespace base {

// The fewest single-byte insertions, deletions, substitutions and swaps of two neighbouring
// bytes that turn `a` into `b` (a swap counts as one edit, as a typist makes it: `snyc`).
inline size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows: the one before the previous is what a swap looks back to.
  std::vector<size_t> older(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], older[j - 2] + 1);
    }
    std::swap(older, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

} // namespace base
