// The package manifest, KOLVPACKAGE.toml, as the last stage writes it from the recipe: what the
// repository reads to name, index and list the dependencies of a package.
#pragma once

#include <string>

#include "common/config/config.hpp"
#include "common/global/error.hpp"

namespace kolv::builder::buildsteps {

// Returns the text of KOLVPACKAGE.toml for a package built from `recipe` for `arch`: the recipe's
// package fields, its authors and packagers as lists, and its run-time dependencies. A manifest the
// repository would refuse to read, larger than kMaxTomlBytes or nested deeper than kMaxTomlDepth, is
// an error instead.
Result<std::string> ManifestText(const config::Store& recipe, const std::string& arch);

}  // namespace kolv::builder::buildsteps
