// Opening a repository's existing index, never creating one, and reading its package rows together
// with the file names they give. The read-only way changes nothing on disk, so a mirror or a copy the
// caller may not write can be listed and verified.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/database/repo.hpp"
#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::repo::utils {

// The index file held open twice: as a descriptor, for its bytes, and as an SQLite connection. The
// descriptor is declared first so that it closes last: closing any descriptor of the file drops the
// process's POSIX locks on it, SQLite's included.
struct OpenIndex {
  kolv::utils::Fd file;
  std::unique_ptr<database::Repo> connection;
};

// Tells whether a writer died inside a transaction and left its journal beside the index: then the
// file's bytes are not the committed index until a read-write connection rolls the journal back.
Result<bool> HasHotJournal(const std::string& repoPath);

// Opens <repoPath>/repo.db for reading only. A missing index fails as "opening <path>: open <path>: No
// such file or directory"; a hot journal is refused, as this connection could not roll it back.
Result<OpenIndex> OpenIndexReadOnly(const std::string& repoPath);

// Opens <repoPath>/repo.db for reading and writing; a missing index fails as OpenIndexReadOnly's does
// instead of being created.
Result<OpenIndex> OpenIndexForChange(const std::string& repoPath);

// A live package row and the name of the file in packages/ it stands for.
struct IndexedPackage {
  // The row's four identity values joined by PkgFormatName; unchecked, so it may hold a "/".
  std::string file;
  database::PackageWithDependencies row;
};

// Returns the live package rows of the index of `repoPath`, read in one read transaction, sorted by
// file name (rows sharing one by id), each with its live dependency rows sorted by name. A file
// without a package table fails as "reading <path>: not a repository index: ...".
Result<std::vector<IndexedPackage>> ReadPackages(database::Repo& index, const std::string& repoPath);

}  // namespace kolv::repo::utils
