// Opening a repository's index, the one way every command does, and reading its package rows together
// with the file names they give. A reader queries a private copy of the index whose bytes it hashed
// on the way, so what it checks against a signature is exactly what it reads, and nothing beside the
// index is read or made; a writer opens the file itself once the files SQLite keeps beside it are
// known to be harmless.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/database/repo.hpp"
#include "common/global/error.hpp"
#include "common/package/scratchDir.hpp"
#include "common/utils/fd.hpp"

namespace kolv::repo::utils {

enum class IndexMode {
  // A private copy of the committed index, taken under the caller's shared repository lock; works
  // on a mirror the caller may not write. A hot journal is refused: the file is not the committed
  // index until a writer rolls it back.
  ReadOnly,
  ReadWrite,  // the existing index file itself
  Create,     // the index file itself, created when missing
};

// An open index. Members are declared in the order they must outlive each other: the copy's
// directory outlives the descriptor, and the descriptor the connection, as closing any descriptor of
// the file drops the process's POSIX locks on it, SQLite's included.
struct OpenIndex {
  std::optional<package::ScratchDir> copyDir;  // ReadOnly: where the copy lives
  kolv::utils::Fd file;                        // the bytes the connection reads (none for a new index)
  std::unique_ptr<database::Repo> connection;
  std::string sha256;  // ReadOnly: the SHA-256 of the copied bytes
};

// Tells, as SQLite would, whether a writer died inside a transaction and left its journal beside the
// index: a journal whose header is written, beside an index that is not empty. Then the index's bytes
// are not the committed index until a read-write connection rolls the journal back. A journal that
// is not a regular file is an error.
Result<bool> HasHotJournal(const std::string& repoPath);

// Opens <repoPath>/repo.db in `mode`. For every mode: the index and the files SQLite keeps beside it
// (repo.db-journal, repo.db-wal, repo.db-shm) must be regular files or absent, and none is opened in
// a way that waits; the index must not ask for a write-ahead log, and no write-ahead log may lie
// beside an index a writer opens; the schema must be the index's own (database::CheckSchema: only
// ours for ReadOnly, ours as tables otherwise). A missing index fails as "opening <path>: open <path>:
// No such file or directory", except in Create mode. `beforeReading`, when set, is handed the
// ReadOnly copy's SHA-256 before SQLite reads a byte of it; its error ends the opening.
Result<OpenIndex> OpenIndexFile(const std::string& repoPath, IndexMode mode,
                                const std::function<Status(const std::string& sha256)>& beforeReading = {});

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
