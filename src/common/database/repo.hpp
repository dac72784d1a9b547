// The repository index: an SQLite file holding one row per package file and one per run-time
// dependency. Its schema and value formats are read by client machines, so they are fixed exactly.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "common/global/error.hpp"

namespace kolv::database {

using TimePoint = std::chrono::system_clock::time_point;

struct RepoModelPkgs {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string Name;
  std::string Version;
  std::string Subversion;
  std::string Arch;
  std::string Sha256;
  std::int64_t Size = 0;

  static const char* TableName() { return "packages"; }
};

struct RepoModelDependencies {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::uint64_t PkgId = 0;
  std::string Name;
  std::string VersionConstraint;

  static const char* TableName() { return "dependencies"; }
};

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// An open index. Statements that fail are reported on standard output as the index's own log.
class Repo {
 public:
  explicit Repo(std::unique_ptr<sqlite3, SqliteCloser> db) : db_(std::move(db)) {}

  sqlite3* handle() const { return db_.get(); }

  // Fills `out` with the first live package row (lowest id) matching `condition`, whose "?"
  // placeholders take `values` in order. No row: an Error of kind RecordNotFound, "record not found".
  Status First(RepoModelPkgs& out, const std::string& condition, const std::vector<std::string>& values,
               std::source_location where = std::source_location::current());

  // Inserts the record with CreatedAt = UpdatedAt = now and stores the new row's id in ID.
  Status Create(RepoModelPkgs& record, std::source_location where = std::source_location::current());
  Status Create(RepoModelDependencies& record, std::source_location where = std::source_location::current());

 private:
  std::unique_ptr<sqlite3, SqliteCloser> db_;
};

// Opens (creating if missing) the index file at `path` and brings both tables up to date.
Result<std::unique_ptr<Repo>> RepoOpenByPath(const std::string& path);

// A write transaction: BEGIN IMMEDIATE at construction, COMMIT through Commit(), rolled back when
// destroyed without a successful commit.
class Transaction {
 public:
  static Result<Transaction> Begin(Repo& repo);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();

 private:
  explicit Transaction(Repo& repo) : repo_(&repo) {}
  Repo* repo_;
  bool open_ = true;
};

}  // namespace kolv::database
