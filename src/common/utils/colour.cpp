/*
 * Decides whether colour escapes may go to a descriptor: environment opt-outs are checked first,
 * then whether the descriptor is a terminal.
 */
#include "common/utils/colour.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kolv::utils {

bool WantColour(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR counts as unset, so only a non-empty value turns colour off.
  if (noColour != nullptr && *noColour != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(fd) == 1;
}

}  // namespace kolv::utils
