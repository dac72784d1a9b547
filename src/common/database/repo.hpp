// The repository index: an SQLite file holding one row per package file and one per run-time
// dependency. Its schema and value formats are read by client machines, so they are fixed exactly.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "common/database/sqlite.hpp"
#include "common/database/timestamp.hpp"
#include "common/global/error.hpp"

namespace kolv::database {

struct RepoModelPkgs {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt{};
  std::string Name{};
  std::string Version{};
  std::string Subversion{};
  std::string Arch{};
  std::string Sha256{};
  std::int64_t Size = 0;

  static const char* TableName() { return "packages"; }
};

struct RepoModelDependencies {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt{};
  std::uint64_t PkgId = 0;
  std::string Name{};
  std::string VersionConstraint{};

  static const char* TableName() { return "dependencies"; }
};

// A live package row with its live dependency rows, these in (name, id) order.
struct PackageWithDependencies {
  RepoModelPkgs package;
  std::vector<RepoModelDependencies> dependencies;
};

// An open index. Statements that fail or run slowly are reported as the index's own log (sqlLog.hpp),
// naming the caller's source position.
class Repo {
 public:
  explicit Repo(DbPtr db) : db_(std::move(db)) {}

  sqlite3* handle() const { return db_.get(); }

  // Fills `out` with the first live package row (lowest id) matching `condition`, whose "?"
  // placeholders take `values` in order, bound as text. No row: an Error of kind RecordNotFound,
  // "record not found", and `out` is left as it was.
  Status First(RepoModelPkgs& out, const std::string& condition, const std::vector<std::string>& values,
               std::source_location where = std::source_location::current());

  // Calls `visit` with every package row in id order, deleted ones included; its error stops the walk.
  Status Each(const std::function<Status(const RepoModelPkgs&)>& visit,
              std::source_location where = std::source_location::current());

  // Returns every live package row (deleted_at NULL) in id order, each with its live dependency rows.
  Result<std::vector<PackageWithDependencies>> LivePackages(
      std::source_location where = std::source_location::current());

  // Deletes the package rows with the ids `packageIds` and every dependency row that belongs to them,
  // for good (no deleted_at stamp). Run inside a Transaction, so that all go or none.
  Status DeletePackages(const std::vector<std::uint64_t>& packageIds,
                        std::source_location where = std::source_location::current());

  // Inserts the record with CreatedAt = UpdatedAt = now and stores the new row's id in ID. Outside a
  // Transaction the row is committed at once.
  Status Create(RepoModelPkgs& record, std::source_location where = std::source_location::current());
  Status Create(RepoModelDependencies& record, std::source_location where = std::source_location::current());

  // Brings both tables up to date: missing tables are created, missing columns and indexes added, in
  // one write transaction; an index already in shape is not written to. `beforeCommit`, when set, runs
  // inside that transaction just before COMMIT, only when something was changed; its failure rolls the
  // upgrade back.
  Status Upgrade(const std::function<Status()>& beforeCommit = {},
                 std::source_location where = std::source_location::current());

 private:
  DbPtr db_;
};

// How an index file is opened.
enum class OpenMode {
  // A file nothing changes while it is open, such as a private copy: read as it is, with no lock, no
  // journal and no write-ahead log looked for beside it.
  Immutable,
  ReadWrite,  // an existing file; only such a connection can roll back a crashed writer's journal
  Create,     // created when missing
};

// Opens the index file at `path`. Every connection is hardened against a crafted file: the schema
// is not trusted to call functions, the defensive switches are on, one value or row is bounded by
// kMaxValueBytes, and a termination signal stops a running statement. The tables are not looked at:
// CheckSchema and Upgrade do that.
Result<std::unique_ptr<Repo>> RepoOpen(const std::string& path, OpenMode mode,
                                       std::source_location where = std::source_location::current());

// The largest text, blob or row the index may hold; far above any value a package can give.
inline constexpr int kMaxValueBytes = 1 << 20;

// How much of a schema CheckSchema accepts besides the index's own tables.
enum class SchemaRule {
  // Only the index's tables, columns and indexes (or an older shape of them): what a reader accepts
  // from an index it did not write.
  OnlyOurs,
  // Our tables must be plain tables without generated columns; a trigger or a table of the
  // maintainer's own stays the maintainer's business.
  OursAsTables,
};

// Checks that the schema of `repo` is the index's own under `rule`, before any statement reads a
// row: a view, a virtual table or a generated column could make reading run forever or build huge
// values. The failure reads "not a repository index: …". A missing table is an older shape and passes.
Status CheckSchema(Repo& repo, SchemaRule rule, std::source_location where = std::source_location::current());

// A write transaction: BEGIN IMMEDIATE at Begin, COMMIT through Commit(), rolled back when destroyed
// without a successful commit. A failed Commit leaves the transaction to that rollback.
class Transaction {
 public:
  static Result<Transaction> Begin(Repo& repo, std::source_location where = std::source_location::current());
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit(std::source_location where = std::source_location::current());

 private:
  Transaction(Repo& repo, std::source_location where) : repo_(&repo), where_(where) {}
  Repo* repo_;
  std::source_location where_;
  bool open_ = true;
};

// A read transaction over the committed index: while it is open, the file's bytes are the committed
// state (a crashed writer's journal rolled back) and no writer can commit. Refuses a file that is not
// an SQLite database or has no package table.
class ReadTransaction {
 public:
  static Result<ReadTransaction> Begin(Repo& repo, std::source_location where = std::source_location::current());
  ReadTransaction(ReadTransaction&& other) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction();

 private:
  ReadTransaction(Repo& repo, std::source_location where) : repo_(&repo), where_(where) {}
  Repo* repo_;
  std::source_location where_;
  bool open_ = true;
};

}  // namespace kolv::database
