// The version of kolv, the one CMake's project() declares; both programs print it for --version.
#pragma once

#include <string_view>

namespace kolv::global {

// Returns the version, "major.minor.patch".
std::string_view Version();

}  // namespace kolv::global
