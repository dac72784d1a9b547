// The recipe check: reads a package directory's recipe the way build does and reports the mistakes
// that would fail the build, make a package a repository refuses, or be silently ignored. What it
// knows of the recipe comes from the list of keys the readers use (common/package/recipeKeys).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "builder/utils/findings.hpp"
#include "common/config/config.hpp"

namespace kolv::builder::utils {

// Returns the findings on the recipe of the package directory `pkgPath` (absolute), judged for a
// build for the host (its manifest names the architecture). A recipe that cannot be found or read
// is one error finding carrying the reader's message.
std::vector<Finding> CheckRecipe(const std::string& pkgPath);

// Returns the findings that keep `recipe` from naming a package file at all, as check words them: a
// name that is missing or empty, or a name, version or subversion holding "/" or a control character.
// An empty version or subversion names a file and is left to check.
std::vector<Finding> PackageNameFindings(const config::Store& recipe);

// Returns the findings on `recipe`, already read from the package directory `pkgPath`, for a build
// whose package is labelled `arch`.
std::vector<Finding> CheckLoadedRecipe(const std::string& pkgPath, const config::Store& recipe, std::string_view arch);

}  // namespace kolv::builder::utils
