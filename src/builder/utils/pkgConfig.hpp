// Loading a package's recipe, KOLVBUILD.toml, with the same file search as the system configuration.
#pragma once

#include <memory>
#include <string>

#include "common/config/config.hpp"
#include "common/global/error.hpp"

namespace kolv::builder::utils {

// Reads the recipe from the package directory `dir`. No recipe gives the "not found" error
// (Config File "KOLVBUILD" Not Found in "[<dir>]").
Result<std::shared_ptr<config::Store>> PkgBuildConfigLoad(const std::string& dir);

// The same into `recipe`, which keeps, also on failure, which file the search chose.
Status PkgBuildConfigRead(config::Store& recipe, const std::string& dir);

}  // namespace kolv::builder::utils
