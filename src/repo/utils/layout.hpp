// The layout of a repository directory, which clients rely on: the index, its signature and the
// directory of package files, and what the repository lock is taken on. Every path into a
// repository is made here.
#pragma once

#include <string>
#include <string_view>

#include "common/package/identity.hpp"

namespace kolv::repo::utils {

inline constexpr const char* kIndexFile = "repo.db";
inline constexpr const char* kSignatureFile = "repo.db.sig";
// SQLite's rollback journal of the index, present only while a writer is inside a transaction or
// after one died there.
inline constexpr const char* kIndexJournalFile = "repo.db-journal";
inline constexpr const char* kPackagesDir = "packages";

// Returns <repoPath>/repo.db.
std::string IndexPath(const std::string& repoPath);
// Returns <repoPath>/repo.db.sig.
std::string SignaturePath(const std::string& repoPath);
// Returns <repoPath>/repo.db-journal.
std::string IndexJournalPath(const std::string& repoPath);
// Returns <repoPath>/packages.
std::string PackagesPath(const std::string& repoPath);
// Returns the path of the file that stores the package `id`: <repoPath>/packages/<its file name>.
std::string PackageFilePath(const std::string& repoPath, const package::PackageIdentity& id);
// Returns <repoPath>/packages/<fileName>; `fileName` must pass package::IsPlainFileName.
std::string PackageFilePath(const std::string& repoPath, std::string_view fileName);
// Returns what the repository lock is taken on: the repository directory itself, so that locking
// adds no file to the layout.
std::string LockPath(const std::string& repoPath);

}  // namespace kolv::repo::utils
