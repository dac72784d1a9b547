// The index's records, their tables and the few statements the repository tool needs. The schema is
// written out as data below; statements are built from it so that creating, upgrading and inserting
// cannot disagree about a column.
#include "common/database/repo.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "common/database/sqlLog.hpp"
#include "common/database/statement.hpp"
#include "common/global/interrupt.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/text.hpp"

namespace kolv::database {

namespace {

struct Column {
  std::string_view name;
  std::string_view type;
};

struct TableShape {
  std::string_view table;
  std::span<const Column> columns;  // in table order, `id` first
};

constexpr Column kPackageColumns[] = {
    {"id", "integer PRIMARY KEY AUTOINCREMENT"},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"deleted_at", "datetime"},
    {"name", "text"},
    {"version", "text"},
    {"subversion", "text"},
    {"arch", "text"},
    {"sha256", "text"},
    {"size", "integer"},
};

constexpr Column kDependencyColumns[] = {
    {"id", "integer PRIMARY KEY AUTOINCREMENT"},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"deleted_at", "datetime"},
    {"pkg_id", "integer"},
    {"name", "text"},
    {"version_constraint", "text"},
};

const TableShape kPackages{"packages", kPackageColumns};
const TableShape kDependencies{"dependencies", kDependencyColumns};

constexpr int kBusyTimeoutMs = 5000;

std::string indexName(const TableShape& shape) { return fmt::format("idx_{}_deleted_at", shape.table); }

std::string createTableSql(const TableShape& shape) {
  std::string columns;
  for (const Column& column : shape.columns) {
    if (!columns.empty()) columns += ',';
    columns += fmt::format("`{}` {}", column.name, column.type);
  }
  return fmt::format("CREATE TABLE `{}` ({})", shape.table, columns);
}

std::string createIndexSql(const TableShape& shape) {
  return fmt::format("CREATE INDEX `{}` ON `{}`(`deleted_at`)", indexName(shape), shape.table);
}

// Every column but `id`, which the database assigns.
std::string insertSql(const TableShape& shape) {
  std::string names, marks;
  for (const Column& column : shape.columns.subspan(1)) {
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += fmt::format("`{}`", column.name);
    marks += '?';
  }
  return fmt::format("INSERT INTO `{}` ({}) VALUES ({})", shape.table, names, marks);
}

// SQLite compares identifiers without regard to ASCII case.
bool sameIdentifier(std::string_view a, std::string_view b) { return utils::asciiLower(a) == utils::asciiLower(b); }

std::string columnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

Result<std::int64_t> countRows(sqlite3* db, std::string_view sql, std::span<const SqlValue> values,
                               const std::source_location& where) {
  std::int64_t count = 0;
  TRY(runStatement(
      db, sql, values,
      [&](sqlite3_stmt* stmt) -> Status {
        count = sqlite3_column_int64(stmt, 0);
        return {};
      },
      where));
  return count;
}

// Creates the table and its index, or adds what an older table lacks, and tells whether anything
// was missing. With `apply` false it only looks. Reads alone when nothing is missing, so an index
// already in shape keeps its bytes.
Result<bool> migrate(sqlite3* db, const TableShape& shape, bool apply, const std::source_location& where) {
  const SqlValue tableArgs[] = {std::string("table"), std::string(shape.table)};
  ASSIGN_OR_RETURN(
      const std::int64_t tables,
      countRows(db, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ? COLLATE NOCASE", tableArgs, where));
  if (tables == 0) {
    if (!apply) return true;
    TRY(runStatement(db, createTableSql(shape), {}, nullptr, where));
    TRY(runStatement(db, createIndexSql(shape), {}, nullptr, where));
    return true;
  }

  std::vector<std::string> present;
  const SqlValue infoArgs[] = {std::string(shape.table)};
  TRY(runStatement(
      db, "SELECT `name` FROM pragma_table_info(?)", infoArgs,
      [&](sqlite3_stmt* stmt) -> Status {
        present.push_back(columnText(stmt, 0));
        return {};
      },
      where));
  bool missing = false;
  for (const Column& column : shape.columns) {
    const bool found =
        std::ranges::any_of(present, [&](const std::string& name) { return sameIdentifier(name, column.name); });
    if (!found) {
      if (!apply) return true;
      TRY(runStatement(db, fmt::format("ALTER TABLE `{}` ADD `{}` {}", shape.table, column.name, column.type), {},
                       nullptr, where));
      missing = true;
    }
  }

  const SqlValue indexArgs[] = {std::string("index"), indexName(shape)};
  ASSIGN_OR_RETURN(
      const std::int64_t indexes,
      countRows(db, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ? COLLATE NOCASE", indexArgs, where));
  if (indexes == 0) {
    if (!apply) return true;
    TRY(runStatement(db, createIndexSql(shape), {}, nullptr, where));
    missing = true;
  }
  return missing;
}

// Asks SQLite for its version, which any working connection answers without touching the file.
Status checkConnection(sqlite3* db) {
  const DbLock lock(db);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT sqlite_version()", -1, &raw, nullptr) != SQLITE_OK) {
    return fail(Error(sqlite3_errmsg(db)));
  }
  const StmtPtr stmt(raw);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(Error(sqlite3_errmsg(db)));
  if (sqlite3_column_text(stmt.get(), 0) == nullptr) return failf("sqlite_version() returned no version");
  return {};
}

Result<std::optional<TimePoint>> columnTime(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return TimePoint(std::chrono::seconds(sqlite3_column_int64(stmt, col)));
    case SQLITE_TEXT: {
      ASSIGN_OR_RETURN(const TimePoint t, parseTimestamp(columnText(stmt, col)));
      return t;
    }
    default: return failf("reading column {}: not a point in time", utils::quote(sqlite3_column_name(stmt, col)));
  }
}

// Reads column `col`, called `name`, into the fields both records begin with; false when the column
// is not one of them.
template <class Record>
Result<bool> readCommonColumn(sqlite3_stmt* stmt, int col, std::string_view name, Record& out) {
  if (name == "id") {
    out.ID = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, col));
  } else if (name == "created_at" || name == "updated_at") {
    ASSIGN_OR_RETURN(const auto t, columnTime(stmt, col));
    (name == "created_at" ? out.CreatedAt : out.UpdatedAt) = t.value_or(TimePoint{});
  } else if (name == "deleted_at") {
    ASSIGN_OR_RETURN(out.DeletedAt, columnTime(stmt, col));
  } else {
    return false;
  }
  return true;
}

// Fills a package record from the current row, matching columns by name so that a table upgraded by
// appending columns reads the same as a new one.
Status readPackage(sqlite3_stmt* stmt, RepoModelPkgs& out) {
  for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
    const std::string_view name = sqlite3_column_name(stmt, col);
    ASSIGN_OR_RETURN(const bool common, readCommonColumn(stmt, col, name, out));
    if (common) continue;
    if (name == "name") {
      out.Name = columnText(stmt, col);
    } else if (name == "version") {
      out.Version = columnText(stmt, col);
    } else if (name == "subversion") {
      out.Subversion = columnText(stmt, col);
    } else if (name == "arch") {
      out.Arch = columnText(stmt, col);
    } else if (name == "sha256") {
      out.Sha256 = columnText(stmt, col);
    } else if (name == "size") {
      out.Size = sqlite3_column_int64(stmt, col);
    }
  }
  return {};
}

// Fills a dependency record from the current row, matching columns by name as readPackage does.
Status readDependency(sqlite3_stmt* stmt, RepoModelDependencies& out) {
  for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
    const std::string_view name = sqlite3_column_name(stmt, col);
    ASSIGN_OR_RETURN(const bool common, readCommonColumn(stmt, col, name, out));
    if (common) continue;
    if (name == "pkg_id") {
      out.PkgId = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, col));
    } else if (name == "name") {
      out.Name = columnText(stmt, col);
    } else if (name == "version_constraint") {
      out.VersionConstraint = columnText(stmt, col);
    }
  }
  return {};
}

}  // namespace

Status Repo::First(RepoModelPkgs& out, const std::string& condition, const std::vector<std::string>& values,
                   std::source_location where) {
  const std::string sql = fmt::format(
      "SELECT * FROM `packages` WHERE ({}) AND `packages`.`deleted_at` IS NULL ORDER BY `packages`.`id` LIMIT 1",
      condition);
  const std::vector<SqlValue> bound(values.begin(), values.end());
  RepoModelPkgs found;
  TRY(runStatement(
      db_.get(), sql, bound, [&](sqlite3_stmt* stmt) { return readPackage(stmt, found); }, where,
      EmptyResult::IsRecordNotFound));
  out = std::move(found);
  return {};
}

Status Repo::Each(const std::function<Status(const RepoModelPkgs&)>& visit, std::source_location where) {
  const RowReader readRow = [&](sqlite3_stmt* stmt) -> Status {
    RepoModelPkgs row;
    TRY(readPackage(stmt, row));
    return visit(row);
  };
  TRY(runStatement(db_.get(), "SELECT * FROM `packages` ORDER BY `packages`.`id`", {}, readRow, where));
  return {};
}

Result<std::vector<PackageWithDependencies>> Repo::LivePackages(std::source_location where) {
  std::vector<PackageWithDependencies> live;
  TRY(runStatement(
      db_.get(), "SELECT * FROM `packages` WHERE `packages`.`deleted_at` IS NULL ORDER BY `packages`.`id`", {},
      [&](sqlite3_stmt* stmt) { return readPackage(stmt, live.emplace_back().package); }, where));
  // Looked up by id rather than by position: a crafted index may hold ids that SQLite orders as
  // negative numbers.
  std::unordered_map<std::uint64_t, std::size_t> byId;
  for (std::size_t i = 0; i < live.size(); ++i) byId.emplace(live[i].package.ID, i);
  const auto owner = [&](std::uint64_t pkgId) -> PackageWithDependencies* {
    const auto it = byId.find(pkgId);
    return it != byId.end() ? &live[it->second] : nullptr;
  };
  const RowReader readDependencyRow = [&](sqlite3_stmt* stmt) -> Status {
    RepoModelDependencies dependency;
    TRY(readDependency(stmt, dependency));
    // A dependency of a deleted or missing package belongs to nothing listed.
    if (PackageWithDependencies* package = owner(dependency.PkgId)) {
      package->dependencies.push_back(std::move(dependency));
    }
    return {};
  };
  TRY(runStatement(db_.get(),
                   "SELECT * FROM `dependencies` WHERE `dependencies`.`deleted_at` IS NULL "
                   "ORDER BY `dependencies`.`name`, `dependencies`.`id`",
                   {}, readDependencyRow, where));
  return live;
}

Status Repo::DeletePackages(const std::vector<std::uint64_t>& packageIds, std::source_location where) {
  for (const std::uint64_t id : packageIds) {
    // Ids come from SQLite's signed 64-bit rowids, so the conversion is exact.
    const SqlValue values[] = {static_cast<std::int64_t>(id)};
    TRY(runStatement(db_.get(), "DELETE FROM `dependencies` WHERE `pkg_id` = ?", values, nullptr, where));
    TRY(runStatement(db_.get(), "DELETE FROM `packages` WHERE `id` = ?", values, nullptr, where));
  }
  return {};
}

namespace {

// Stamps a new row's times as of now; returns the stamp as stored.
template <typename Record>
std::string stampNewRecord(Record& record) {
  const TimePoint now = std::chrono::system_clock::now();
  record.CreatedAt = record.UpdatedAt = now;
  record.DeletedAt.reset();
  return formatTimestamp(now);
}

// Runs an insert and gives the record the id SQLite chose (a signed 64-bit rowid, so never negative).
template <typename Record>
Status insertRecord(sqlite3* db, const std::string& sql, std::span<const SqlValue> values, Record& record,
                    const std::source_location& where) {
  ASSIGN_OR_RETURN(const StatementOutcome outcome, runStatement(db, sql, values, nullptr, where));
  record.ID = static_cast<std::uint64_t>(outcome.lastInsertId);
  return {};
}

}  // namespace

Status Repo::Create(RepoModelPkgs& record, std::source_location where) {
  const std::string stamp = stampNewRecord(record);
  const SqlValue values[] = {stamp,       stamp,         nullptr,    record.Name, record.Version, record.Subversion,
                             record.Arch, record.Sha256, record.Size};
  static const std::string sql = insertSql(kPackages);
  return insertRecord(db_.get(), sql, values, record, where);
}

Status Repo::Create(RepoModelDependencies& record, std::source_location where) {
  const std::string stamp = stampNewRecord(record);
  // Ids come from SQLite's signed 64-bit rowids, so the conversion is exact.
  const SqlValue values[] = {
      stamp, stamp, nullptr, static_cast<std::int64_t>(record.PkgId), record.Name, record.VersionConstraint};
  static const std::string sql = insertSql(kDependencies);
  return insertRecord(db_.get(), sql, values, record, where);
}

Status Repo::Upgrade(const std::function<Status()>& beforeCommit, std::source_location where) {
  bool missing = false;
  for (const TableShape* shape : {&kPackages, &kDependencies}) {
    ASSIGN_OR_RETURN(const bool incomplete, migrate(handle(), *shape, false, where));
    missing = missing || incomplete;
  }
  if (!missing) return {};
  // Another process may be upgrading the same file at this moment, so changes are made only under
  // SQLite's write lock, after looking again: two openers never both create a table.
  ASSIGN_OR_RETURN(Transaction transaction, Transaction::Begin(*this, where));
  bool changed = false;
  for (const TableShape* shape : {&kPackages, &kDependencies}) {
    ASSIGN_OR_RETURN(const bool made, migrate(handle(), *shape, true, where));
    changed = changed || made;
  }
  if (changed && beforeCommit) TRY(beforeCommit());
  return transaction.Commit(where);
}

namespace {

// How many virtual-machine steps a statement runs between two looks at the termination signals.
constexpr int kStepsBetweenSignalChecks = 10000;

int stopOnTerminationSignal(void*) { return global::TerminationSignal() != 0 ? 1 : 0; }

// Takes from a crafted file every way to run code or grow without bound that reading and writing
// rows do not need.
Status harden(sqlite3* db) {
  const auto set = [&](int option, int value) -> Status {
    if (sqlite3_db_config(db, option, value, nullptr) != SQLITE_OK) return fail(Error(sqlite3_errmsg(db)));
    return {};
  };
  TRY(set(SQLITE_DBCONFIG_DEFENSIVE, 1));
  TRY(set(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0));
  TRY(set(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0));
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_progress_handler(db, kStepsBetweenSignalChecks, stopOnTerminationSignal, nullptr);
  return {};
}

int openFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Immutable: return SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    case OpenMode::ReadWrite: return SQLITE_OPEN_READWRITE;
    case OpenMode::Create: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  std::unreachable();
}

// The name SQLite is given: an immutable file goes as a URI, with the characters a URI path
// reserves escaped.
std::string openName(const std::string& path, OpenMode mode) {
  if (mode != OpenMode::Immutable) return path;
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Result<std::unique_ptr<Repo>> RepoOpen(const std::string& path, OpenMode mode, std::source_location where) {
  const logger::Logger log = logger::NewLogger("common", "database.RepoOpen");
  const auto openFailed = [&](std::string message) {
    reportOpenFailure(where, message);
    log.VerboseError(message);
    return fail(Error(std::move(message)));
  };

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(openName(path, mode).c_str(), &raw, openFlags(mode) | SQLITE_OPEN_FULLMUTEX, nullptr);
  DbPtr db(raw);  // owned from here on: a failed open still returns a handle to close
  if (rc != SQLITE_OK) return openFailed(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  if (auto status = harden(db.get()); !status) return openFailed(status.error().message());
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) return openFailed(sqlite3_errmsg(db.get()));
  if (auto status = checkConnection(db.get()); !status) return openFailed(status.error().message());
  return std::make_unique<Repo>(std::move(db));
}

namespace {

bool isOurTable(std::string_view name) {
  return sameIdentifier(name, kPackages.table) || sameIdentifier(name, kDependencies.table);
}

const TableShape& shapeOf(std::string_view table) {
  return sameIdentifier(table, kPackages.table) ? kPackages : kDependencies;
}

// Tables SQLite keeps for itself: the AUTOINCREMENT counters and what ANALYZE gathers.
bool isSqliteTable(std::string_view name) {
  return sameIdentifier(name, "sqlite_schema") || sameIdentifier(name, "sqlite_sequence") ||
         (name.size() == 12 && sameIdentifier(name.substr(0, 11), "sqlite_stat"));
}

struct SchemaObject {
  std::string type, name, table;
};

Result<std::vector<SchemaObject>> schemaObjects(sqlite3* db, std::string_view sql, const std::source_location& where) {
  std::vector<SchemaObject> objects;
  TRY(runStatement(
      db, sql, {},
      [&](sqlite3_stmt* stmt) -> Status {
        objects.push_back({columnText(stmt, 0), columnText(stmt, 1), columnText(stmt, 2)});
        return {};
      },
      where));
  return objects;
}

Result<std::vector<std::string>> texts(sqlite3* db, std::string_view sql, std::span<const SqlValue> values,
                                       const std::source_location& where) {
  std::vector<std::string> found;
  TRY(runStatement(
      db, sql, values,
      [&](sqlite3_stmt* stmt) -> Status {
        found.push_back(sqlite3_column_type(stmt, 0) == SQLITE_NULL ? std::string() : columnText(stmt, 0));
        return {};
      },
      where));
  return found;
}

// Our table `table` holds no generated column and, under OnlyOurs, no column of another shape.
Status checkColumns(sqlite3* db, const std::string& table, SchemaRule rule, const std::source_location& where) {
  const SqlValue args[] = {table};
  std::vector<std::pair<std::string, std::int64_t>> columns;
  TRY(runStatement(
      db, "SELECT `name`, `hidden` FROM pragma_table_xinfo(?)", args,
      [&](sqlite3_stmt* stmt) -> Status {
        columns.emplace_back(columnText(stmt, 0), sqlite3_column_int64(stmt, 1));
        return {};
      },
      where));
  const TableShape& shape = shapeOf(table);
  for (const auto& [name, hidden] : columns) {
    if (hidden != 0) {
      return failf("not a repository index: column {} of table {} is generated", utils::quote(name),
                   utils::quote(table));
    }
    const bool known =
        std::ranges::any_of(shape.columns, [&](const Column& c) { return sameIdentifier(c.name, name); });
    if (!known && rule == SchemaRule::OnlyOurs) {
      return failf("not a repository index: table {} has the column {}, which is not one of its columns",
                   utils::quote(table), utils::quote(name));
    }
  }
  return {};
}

// Whether `index` is one of ours: named for its table, on our table, over `deleted_at` alone, whole.
Result<bool> isOurIndex(sqlite3* db, const SchemaObject& index, const std::source_location& where) {
  if (!isOurTable(index.table) || !sameIdentifier(index.name, indexName(shapeOf(index.table)))) return false;
  const SqlValue indexArgs[] = {index.name};
  ASSIGN_OR_RETURN(const auto keys,
                   texts(db, "SELECT `name` FROM pragma_index_xinfo(?) WHERE `key` = 1", indexArgs, where));
  if (keys.size() != 1 || !sameIdentifier(keys.front(), "deleted_at")) return false;
  const SqlValue listArgs[] = {index.table, index.name};
  ASSIGN_OR_RETURN(const auto partial,
                   texts(db, "SELECT `partial` FROM pragma_index_list(?) WHERE `name` = ?", listArgs, where));
  return partial.size() == 1 && partial.front() == "0";
}

}  // namespace

Status CheckSchema(Repo& repo, SchemaRule rule, std::source_location where) {
  sqlite3* db = repo.handle();
  // Listing the schema runs none of it: views, triggers and generated columns are only parsed.
  ASSIGN_OR_RETURN(
      const auto tables,
      schemaObjects(db, "SELECT `type`, `name`, `name` FROM pragma_table_list WHERE `schema` = 'main'", where));
  for (const SchemaObject& object : tables) {
    if (isOurTable(object.name)) {
      if (object.type != "table") {
        return failf("not a repository index: {} is a {}, not a table", utils::quote(object.name),
                     object.type == "virtual" ? "virtual table" : object.type);
      }
      TRY(checkColumns(db, object.name, rule, where));
    } else if (rule == SchemaRule::OnlyOurs && !isSqliteTable(object.name)) {
      return failf("not a repository index: it holds the {} {}, which is not one of its tables",
                   object.type == "table" ? "table" : object.type, utils::quote(object.name));
    }
  }
  if (rule != SchemaRule::OnlyOurs) return {};

  ASSIGN_OR_RETURN(const auto others, schemaObjects(db,
                                                    "SELECT `type`, `name`, `tbl_name` FROM sqlite_master "
                                                    "WHERE `type` NOT IN ('table', 'view') ORDER BY `name`",
                                                    where));
  for (const SchemaObject& object : others) {
    if (object.type == "index") {
      ASSIGN_OR_RETURN(const bool ours, isOurIndex(db, object, where));
      if (ours) continue;
    }
    if (object.type == "index") {
      return failf("not a repository index: it holds the index {}, which is not one of its indexes",
                   utils::quote(object.name));
    }
    return failf("not a repository index: it holds the {} {}; a repository index has none", object.type,
                 utils::quote(object.name));
  }
  return {};
}

Result<ReadTransaction> ReadTransaction::Begin(Repo& repo, std::source_location where) {
  TRY(runStatement(repo.handle(), "BEGIN", {}, nullptr, where));
  ReadTransaction transaction(repo, where);
  // The first read takes SQLite's shared lock, and with it rolls back the journal of a writer that
  // died mid-transaction, so from here on the file holds the committed state and no writer may change it.
  const SqlValue args[] = {std::string("table"), std::string(kPackages.table)};
  ASSIGN_OR_RETURN(
      const std::int64_t tables,
      countRows(repo.handle(), "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ? COLLATE NOCASE", args,
                where));
  if (tables == 0) return failf("not a repository index: it has no {} table", kPackages.table);
  return transaction;
}

ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept
    : repo_(other.repo_), where_(other.where_), open_(std::exchange(other.open_, false)) {}

ReadTransaction::~ReadTransaction() {
  if (!open_ || sqlite3_get_autocommit(repo_->handle()) != 0) return;
  std::ignore = runStatement(repo_->handle(), "COMMIT", {}, nullptr, where_);  // reported on failure
}

Result<Transaction> Transaction::Begin(Repo& repo, std::source_location where) {
  TRY(runStatement(repo.handle(), "BEGIN IMMEDIATE", {}, nullptr, where));
  return Transaction(repo, where);
}

Transaction::Transaction(Transaction&& other) noexcept
    : repo_(other.repo_), where_(other.where_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own after a failed COMMIT; then there is nothing to undo.
  if (!open_ || sqlite3_get_autocommit(repo_->handle()) != 0) return;
  std::ignore = runStatement(repo_->handle(), "ROLLBACK", {}, nullptr, where_);  // reported on failure
}

Status Transaction::Commit(std::source_location where) {
  if (!open_) return failf("commit: transaction already finished");
  TRY(runStatement(repo_->handle(), "COMMIT", {}, nullptr, where));
  open_ = false;
  return {};
}

}  // namespace kolv::database
