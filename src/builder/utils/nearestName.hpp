// Suggesting the name someone probably meant when they wrote one nobody reads: "[instal]" was most
// likely "[install]". Close means few edits, so that an unrelated word suggests nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kolv::builder::utils {

// Returns the number of single-character insertions, deletions, substitutions and swaps of two
// neighbours that turn `a` into `b` (bytes are characters).
std::size_t EditDistance(std::string_view a, std::string_view b);

// Returns the index in `names` of the name nearest to `word`, or nothing when none is close: within
// a third of the word's length in edits, and at least one. Of names equally near, the first wins. A
// name equal to `word` is not a suggestion and is skipped.
std::optional<std::size_t> NearestName(std::string_view word, std::span<const std::string_view> names);

}  // namespace kolv::builder::utils
