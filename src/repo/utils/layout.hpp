// The layout of a repository directory, which clients rely on: the index, its signature and the
// directory of package files, and what the repository lock is taken on. Every path into a
// repository is made here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/package/identity.hpp"

namespace kolv::repo::utils {

inline constexpr const char* kIndexFile = "repo.db";
inline constexpr const char* kSignatureFile = "repo.db.sig";
// SQLite's rollback journal of the index, present only while a writer is inside a transaction or
// after one died there.
inline constexpr const char* kIndexJournalFile = "repo.db-journal";
// SQLite's write-ahead log of the index and its shared-memory index. The index never uses one, but
// SQLite reads a log it finds beside a database, so none may be there when a connection opens it.
inline constexpr const char* kIndexWalFile = "repo.db-wal";
inline constexpr const char* kIndexShmFile = "repo.db-shm";
// What a package file is renamed to while remove-from-repo takes its rows out: whatever stops the
// run, the next writer finds it and, by whether a live row still names the file, puts it back or
// removes it.
inline constexpr std::string_view kRemovalPrefix = ".";
inline constexpr std::string_view kRemovalSuffix = ".kolv-removing";
inline constexpr const char* kPackagesDir = "packages";

// Returns <repoPath>/repo.db.
std::string IndexPath(const std::string& repoPath);
// Returns <repoPath>/repo.db.sig.
std::string SignaturePath(const std::string& repoPath);
// Returns <repoPath>/repo.db-journal.
std::string IndexJournalPath(const std::string& repoPath);
// Returns <repoPath>/<file> for one of the files SQLite may keep beside the index (kIndexWalFile, ...).
std::string IndexSidePath(const std::string& repoPath, std::string_view file);
// Returns <repoPath>/packages.
std::string PackagesPath(const std::string& repoPath);
// Returns the path of the file that stores the package `id`: <repoPath>/packages/<its file name>.
std::string PackageFilePath(const std::string& repoPath, const package::PackageIdentity& id);
// Returns <repoPath>/packages/<fileName>; `fileName` must pass package::IsPlainFileName.
std::string PackageFilePath(const std::string& repoPath, std::string_view fileName);
// Returns the name a package file `fileName` has while it is being removed.
std::string RemovalName(std::string_view fileName);
// Returns the package file name that `name` is the removal name of, if it is one.
std::optional<std::string_view> RemovedFileName(std::string_view name);
// Returns what the repository lock is taken on: the repository directory itself, so that locking
// adds no file to the layout.
std::string LockPath(const std::string& repoPath);

}  // namespace kolv::repo::utils
