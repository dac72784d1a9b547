/*
 * Measures edit distance with a swap of neighbours counted as one edit, and picks the closest
 * candidate within a limit set by the word's length.
 */
#include "builder/utils/nearestName.hpp"

#include <algorithm>
#include <vector>

namespace kolv::builder::utils {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the optimal string alignment table: two back for a swap, one back, this one.
  std::vector<std::size_t> twoBack(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // Two swapped neighbours, as "ab" against "ba", cost one edit taken from two rows back
      // instead of two substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], twoBack[j - 2] + 1);
      }
    }
    std::swap(twoBack, previous);
    std::swap(previous, current);
  }
  // After the last swap, previous holds the final row; when a is empty it is still the first row,
  // so the result is b's length.
  return previous[b.size()];
}

std::optional<std::size_t> NearestName(std::string_view word, std::span<const std::string_view> names) {
  // For "instal", 6 / 3 allows 2 edits, so "install" at distance 1 qualifies; a word of one or two
  // bytes still allows one edit.
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  std::optional<std::size_t> best;
  std::size_t bestDistance = allowed + 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == word) continue;
    const std::size_t distance = EditDistance(word, names[i]);
    // Because bestDistance starts one past the limit, only close names are taken, and the strict
    // comparison keeps the earliest of equally near names.
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace kolv::builder::utils
