// Repository names: which texts may serve as one, and the exact refusals shown to the user.
#pragma once

#include <string_view>

#include "common/global/error.hpp"

namespace kolv::utils {

// Returns no error when `name` is a usable repository name, else the first rule it breaks.
Status ValidateName(std::string_view name);

}  // namespace kolv::utils
