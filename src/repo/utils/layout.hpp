// The layout of a repository directory, which clients rely on: the index, its signature and the
// directory of package files, and what the repository lock is taken on. Every path into a
// repository is made here.
#pragma once

#include <string>

#include "common/package/identity.hpp"

namespace kolv::repo::utils {

inline constexpr const char* kIndexFile = "repo.db";
inline constexpr const char* kSignatureFile = "repo.db.sig";
inline constexpr const char* kPackagesDir = "packages";

// Returns <repoPath>/repo.db.
std::string IndexPath(const std::string& repoPath);
// Returns <repoPath>/repo.db.sig.
std::string SignaturePath(const std::string& repoPath);
// Returns <repoPath>/packages.
std::string PackagesPath(const std::string& repoPath);
// Returns the path of the file that stores the package `id`: <repoPath>/packages/<its file name>.
std::string PackageFilePath(const std::string& repoPath, const package::PackageIdentity& id);
// Returns what the repository lock is taken on: the repository directory itself, so that locking
// adds no file to the layout.
std::string LockPath(const std::string& repoPath);

}  // namespace kolv::repo::utils
