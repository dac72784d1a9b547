// Random letters for names of temporary directories. Not for secrets: the generator is seeded from
// the clock once, when the program starts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kolv::utils {

// Seeds the process-wide generator from the wall clock; both programs call it before handling
// their command line.
void InitRandom();

// Returns `n` letters drawn uniformly from a-z and A-Z.
std::string RandStringRunes(std::size_t n);

// Tells whether `text` could have come from RandStringRunes(n), so that a name made from it can be
// recognised later.
bool IsRandStringRunes(std::string_view text, std::size_t n);

}  // namespace kolv::utils
