// The names inside a repository directory, which clients rely on: the index, its signature and the
// directory of package files.
#pragma once

namespace kolv::repo::utils {

inline constexpr const char* kIndexFile = "repo.db";
inline constexpr const char* kSignatureFile = "repo.db.sig";
inline constexpr const char* kPackagesDir = "packages";

}  // namespace kolv::repo::utils
