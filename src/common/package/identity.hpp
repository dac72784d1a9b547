// What names a package: the four identity values of its manifest, and the rules a repository holds a
// manifest to before those values name a file and rows of its index.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.hpp"
#include "common/global/error.hpp"

namespace kolv::package {

struct PackageIdentity {
  std::string name, version, subversion, arch;

  // Returns the package file name the four values make.
  std::string FileName() const;
};

// Returns the identity as `manifest` states it, unchecked: what a repository looks the package up by.
PackageIdentity ReadIdentity(const config::Store& manifest);

// Whether `value` may be one of the identity values, which form a file name: no "/" and no NUL.
bool IsIdentityValue(std::string_view value);

// Whether `value` holds a control character (U+0000 to U+001F or U+007F), which has no place in a
// package file name either.
bool HoldsControlCharacter(std::string_view value);

// One breach of the rules CheckManifest holds a manifest to, with the dotted manifest key it concerns
// ("package.name", "dependencies.zlib").
struct ManifestProblem {
  std::string key;
  Error error;
};

// Returns every breach of CheckManifest's rules in `manifest`, whose identity is `id`, in the order
// CheckManifest meets them.
std::vector<ManifestProblem> ManifestProblems(const PackageIdentity& id, const config::Store& manifest);

// Checks what a repository relies on in `manifest`, whose identity is `id`: no two keys of one table
// that differ only in case (only one would be read), a name, no "/", NUL or other control character
// in the four identity values (they form a file name) and a text constraint for every dependency
// other than the build-time table. The error is the first of ManifestProblems.
Status CheckManifest(const PackageIdentity& id, const config::Store& manifest);

}  // namespace kolv::package
