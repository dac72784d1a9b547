// The build defines KOLV_VERSION for this file alone (src/CMakeLists.txt).
#include "common/global/version.hpp"

namespace kolv::global {

std::string_view Version() { return KOLV_VERSION; }

}  // namespace kolv::global
