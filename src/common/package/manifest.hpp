// The package manifest, KOLVPACKAGE.toml, at the top of every package: written by the builder from
// the recipe, read by the repository to name, index and list the dependencies of a package.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "common/global/error.hpp"
#include "common/package/identity.hpp"

namespace kolv::package {

// The manifest's file name at the top of the package tree.
inline constexpr std::string_view kManifestFile = "KOLVPACKAGE.toml";

// The entry of a dependencies table that holds the build-time dependencies, which a manifest leaves
// out and a repository does not index.
inline constexpr std::string_view kBuildDependencies = "build";

// Returns the manifest text for a package built from `recipe` for `arch`: the recipe's package
// fields, its authors and packagers as lists, and its run-time dependencies. A manifest the
// repository would refuse to read, larger than kMaxTomlBytes or nested deeper than kMaxTomlDepth, is
// an error instead.
Result<std::string> ManifestText(const config::Store& recipe, const std::string& arch);

// Returns, when ManifestText refuses the manifest for `recipe` and `arch`, its error with the manifest
// key to change: the one whose value alone nests too deeply, or else the one that takes the most room
// written out. Nothing when ManifestText takes it. Keys of the package table and the dependencies
// table are named as in the recipe ("package.authors", "dependencies").
std::optional<ManifestProblem> ManifestTextProblem(const config::Store& recipe, const std::string& arch);

// Reads the manifest at the top of the unpacked package tree `dir`. A file far larger than any
// manifest is refused before it is read.
Result<std::shared_ptr<config::Store>> ReadManifest(const std::string& dir);

}  // namespace kolv::package
