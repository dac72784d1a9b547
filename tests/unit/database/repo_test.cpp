/*
 * Exercises Repo, the SQLite package index. The tests cover its schema on creation, the upgrade of
 * older tables, and many processes creating one file at once. They also cover inserts and lookups
 * through First, soft deletion through deleted_at, write and read transactions, and recovery of a
 * crashed writer's journal. Statement reports on standard output, read-only opening, interruption
 * by a signal, and reading by the sqlite3 shell are checked too. The helpers openRaw, exec and
 * query give each test a second, independent connection to inspect or tamper with the file.
 * Capture redirects a descriptor into a temporary file, and parseReport splits the captured
 * report.
 */
#include "common/database/repo.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/database/statement.hpp"
#include "common/global/global.hpp"
#include "common/global/interrupt.hpp"
#include "common/utils/fd.hpp"
#include "support/run.hpp"
#include "support/spawn.hpp"
#include "support/tempdir.hpp"

namespace kolv::database {
namespace {

using testing::readFile;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// A connection of the test's own, to inspect and prepare index files independently of Repo.
DbPtr openRaw(const std::string& path) {
  // DbPtr takes the handle even on failure, so the error message can still be read and the handle
  // is released.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbPtr db(raw);
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void.
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db.get());
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  // A failed ASSERT here returns only from this helper; the calling test carries on, but it is
  // marked failed.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
}

// Returns every row of `sql` as text, NULL written as "NULL".
Rows query(sqlite3* db, const std::string& sql) {
  // If preparing fails, stmt stays null, the loop never runs and an empty result comes back.
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  const StmtPtr stmt(raw);
  Rows rows;
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      // Every column is read through SQLite's text conversion, so integer 4096 becomes "4096".
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
      row.emplace_back(text == nullptr ? "NULL" : text);
    }
  }
  return rows;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Sends a file descriptor (standard output or error) into a temporary file until finish().
class Capture {
 public:
  // saved_ keeps a copy of the original descriptor for restore(). Flushing all stdio streams first
  // keeps earlier buffered output out of the capture.
  explicit Capture(int fd) : fd_(fd), saved_(::dup(fd)), file_(std::tmpfile()) {
    std::fflush(nullptr);
    ::dup2(::fileno(file_.get()), fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { restore(); }

  // Restores the descriptor before reading, so later output goes back to where it belongs; the
  // whole temporary file is then read from its start.
  std::string finish() {
    restore();
    std::string out;
    std::rewind(file_.get());
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_.get())) out.append(buffer, n);
    return out;
  }

 private:
  // Does nothing once saved_ is empty, so the destructor after finish() leaves the descriptor
  // alone. The flush pushes buffered output into the temporary file before the switch back.
  void restore() {
    if (!saved_) return;
    std::fflush(nullptr);
    ::dup2(saved_.get(), fd_);
    saved_.reset();
  }
  int fd_;
  // The original descriptor, empty once restored.
  utils::Fd saved_;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// Splits one statement report into its source position, headline, rows and statement; empty when the
// text does not have the report's shape.
struct Report {
  std::string position, headline, rows, sql;
};
// regex_match must cover the whole text. The report must therefore start with "\r\n", then a date
// and time, the call position and a headline, followed by a line with milliseconds, a row count
// and the SQL. Any extra output makes it fail.
std::optional<Report> parseReport(const std::string& text) {
  static const std::regex shape(
      "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (\\S+) (.*)\n\\[\\d+\\.\\d{3}ms\\] \\[rows:(\\d+)\\] (.*)\n");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  return Report{m[1], m[2], m[3], m[4]};
}

// Fills every column, with a 64-character sha256 and size 4096; later tests compare against these
// values.
RepoModelPkgs package(std::string name, std::string version = "1.0") {
  return RepoModelPkgs{.Name = std::move(name),
                       .Version = std::move(version),
                       .Subversion = "1",
                       .Arch = "x86_64",
                       .Sha256 = std::string(64, 'a'),
                       .Size = 4096};
}

// What the repository tool does before it uses an index: open it, then bring its tables up to date.
Result<std::unique_ptr<Repo>> openAndUpgrade(const std::string& path) {
  ASSIGN_OR_RETURN(auto repo, RepoOpen(path, OpenMode::Create));
  TRY(repo->Upgrade());
  return repo;
}

class RepoTest : public ::testing::Test {
 protected:
  // Records a non-fatal failure and returns null, so callers guard with ASSERT_TRUE(repo).
  std::unique_ptr<Repo> open() {
    auto repo = openAndUpgrade(path_);
    if (!repo) {
      ADD_FAILURE() << "open " << path_ << ": " << repo.error().message();
      return nullptr;
    }
    return std::move(*repo);
  }

  TempDir dir_;
  // Each test gets its own index file inside its own temporary directory.
  std::string path_ = dir_ / "repo.db";
};

// The exact creation text that sqlite_master and the sqlite3 shell's .schema must show, with
// back-quoted names and lower-case types as written.
const char* const kPackagesSql =
    "CREATE TABLE `packages` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`name` text,`version` text,`subversion` text,`arch` text,`sha256` text,`size` integer)";
const char* const kDependenciesSql =
    "CREATE TABLE `dependencies` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` "
    "datetime,`deleted_at` datetime,`pkg_id` integer,`name` text,`version_constraint` text)";

TEST_F(RepoTest, NewFileHasExactlyTheSchema) {
  ASSERT_TRUE(open());
  const DbPtr db = openRaw(path_);

  // name, declared type (SQLite reports the standard ones in upper case), notnull, default, pk
  const Rows packages = {
      {"id", "INTEGER", "0", "NULL", "1"},          {"created_at", "datetime", "0", "NULL", "0"},
      {"updated_at", "datetime", "0", "NULL", "0"}, {"deleted_at", "datetime", "0", "NULL", "0"},
      {"name", "TEXT", "0", "NULL", "0"},           {"version", "TEXT", "0", "NULL", "0"},
      {"subversion", "TEXT", "0", "NULL", "0"},     {"arch", "TEXT", "0", "NULL", "0"},
      {"sha256", "TEXT", "0", "NULL", "0"},         {"size", "INTEGER", "0", "NULL", "0"},
  };
  const Rows dependencies = {
      {"id", "INTEGER", "0", "NULL", "1"},
      {"created_at", "datetime", "0", "NULL", "0"},
      {"updated_at", "datetime", "0", "NULL", "0"},
      {"deleted_at", "datetime", "0", "NULL", "0"},
      {"pkg_id", "INTEGER", "0", "NULL", "0"},
      {"name", "TEXT", "0", "NULL", "0"},
      {"version_constraint", "TEXT", "0", "NULL", "0"},
  };
  // "notnull" is quoted because it is an SQL keyword.
  const char* const columns = "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(";
  EXPECT_EQ(query(db.get(), std::string(columns) + "'packages')"), packages);
  EXPECT_EQ(query(db.get(), std::string(columns) + "'dependencies')"), dependencies);

  // Each table has exactly one index, named idx_<table>_deleted_at, on deleted_at alone. It is not
  // unique, made by CREATE INDEX (origin "c") and not partial.
  for (const std::string table : {"packages", "dependencies"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(query(db.get(), "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table + "')"),
              (Rows{{"idx_" + table + "_deleted_at", "0", "c", "0"}}));
    EXPECT_EQ(query(db.get(), "SELECT name FROM pragma_index_info('idx_" + table + "_deleted_at')"),
              (Rows{{"deleted_at"}}));
  }

  // Nothing else is in the file: two tables, their two indexes and the sqlite_sequence table that
  // AUTOINCREMENT creates.
  EXPECT_EQ(query(db.get(), "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"),
            (Rows{
                {"index", "idx_dependencies_deleted_at", "dependencies",
                 "CREATE INDEX `idx_dependencies_deleted_at` ON `dependencies`(`deleted_at`)"},
                {"index", "idx_packages_deleted_at", "packages",
                 "CREATE INDEX `idx_packages_deleted_at` ON `packages`(`deleted_at`)"},
                {"table", "dependencies", "dependencies", kDependenciesSql},
                {"table", "packages", "packages", kPackagesSql},
                {"table", "sqlite_sequence", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
            }));
  // A rollback journal rather than WAL; the crashed-writer test below depends on the "-journal"
  // file.
  EXPECT_EQ(query(db.get(), "PRAGMA journal_mode"), (Rows{{"delete"}}));
}

TEST_F(RepoTest, ReopeningLeavesTheFileUnchanged) {
  {
    auto repo = open();
    ASSERT_TRUE(repo);
    auto pkg = package("hello");
    ASSERT_TRUE(repo->Create(pkg));
  }
  // Compares the whole file byte for byte, so opening and upgrading an index that is already
  // current must write nothing.
  const std::string before = readFile(path_);
  ASSERT_TRUE(open());
  EXPECT_EQ(readFile(path_), before);
}

// Opening creates the tables, and several processes may open one new index at the same moment
// (parallel first adds to a bare directory): every one of them must succeed.
TEST_F(RepoTest, ProcessesOpeningOneNewFileTogetherAllSucceed) {
  constexpr int kRounds = 10, kOpeners = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir_ / ("new" + std::to_string(round) + ".db");
    // The gate: each child blocks reading it, and the parent closing the write end wakes all of
    // them at once with end of file.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kOpeners; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char byte = 0;
        std::ignore = ::read(gate[0], &byte, 1);  // returns when the parent closes its end: all start together
        ::_exit(openAndUpgrade(path) ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int failed = 0;
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child killed by a signal counts as failed as well.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    const DbPtr db = openRaw(path);
    // Four names match: the two tables and their two indexes. Anything created twice or left out
    // changes the count.
    EXPECT_EQ(query(db.get(),
                    "SELECT count(*) FROM sqlite_master WHERE name LIKE '%packages%' OR name LIKE "
                    "'%dependencies%'"),
              (Rows{{"4"}}));
  }
}

TEST_F(RepoTest, UpgradeAddsMissingColumnsAndIndexAndKeepsRows) {
  {
    const DbPtr db = openRaw(path_);
    // An older layout with only three columns and one row, created before Repo ever sees the file.
    exec(db.get(), "CREATE TABLE `packages` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text,`version` text)");
    exec(db.get(), "INSERT INTO `packages` (`name`,`version`) VALUES ('old','0.9')");
  }
  auto repo = open();
  ASSERT_TRUE(repo);

  const DbPtr db = openRaw(path_);
  // The existing columns keep their place, and each missing one is appended in the order the full
  // schema lists them.
  EXPECT_EQ(query(db.get(), "SELECT name, type FROM pragma_table_info('packages')"), (Rows{{"id", "INTEGER"},
                                                                                           {"name", "TEXT"},
                                                                                           {"version", "TEXT"},
                                                                                           {"created_at", "datetime"},
                                                                                           {"updated_at", "datetime"},
                                                                                           {"deleted_at", "datetime"},
                                                                                           {"subversion", "TEXT"},
                                                                                           {"arch", "TEXT"},
                                                                                           {"sha256", "TEXT"},
                                                                                           {"size", "INTEGER"}}));
  EXPECT_EQ(query(db.get(), "SELECT name FROM pragma_index_list('packages')"), (Rows{{"idx_packages_deleted_at"}}));
  // The absent dependencies table is created with the full schema.
  EXPECT_EQ(query(db.get(), "SELECT sql FROM sqlite_master WHERE name = 'dependencies'"), (Rows{{kDependenciesSql}}));

  RepoModelPkgs old;
  ASSERT_TRUE(repo->First(old, "name = ?", {"old"}));
  EXPECT_EQ(old.ID, 1u);
  EXPECT_EQ(old.Version, "0.9");
  // The added arch column is NULL in the old row and reads back as an empty string; DeletedAt
  // stays empty.
  EXPECT_EQ(old.Arch, "");
  EXPECT_FALSE(old.DeletedAt);

  // New rows go after the old one and read back through the upgraded column order.
  auto pkg = package("new");
  ASSERT_TRUE(repo->Create(pkg));
  EXPECT_EQ(pkg.ID, 2u);
  RepoModelPkgs found;
  ASSERT_TRUE(repo->First(found, "name = ?", {"new"}));
  EXPECT_EQ(found.Sha256, pkg.Sha256);
  EXPECT_EQ(found.Size, 4096);
}

TEST_F(RepoTest, InsertsAssignIdsAndStoreEveryColumn) {
  auto repo = open();
  ASSERT_TRUE(repo);
  for (const std::string name : {"hello", "world"}) {
    auto pkg = package(name);
    ASSERT_TRUE(repo->Create(pkg));
    // Both tables count from 1 in step, which is why dep.ID equals pkg.ID.
    RepoModelDependencies dep{.PkgId = pkg.ID, .Name = "libc", .VersionConstraint = ">= 2.36, < 3"};
    ASSERT_TRUE(repo->Create(dep));
    EXPECT_EQ(dep.ID, pkg.ID);
    EXPECT_EQ(dep.CreatedAt, dep.UpdatedAt);
  }

  const DbPtr db = openRaw(path_);
  // typeof shows size and pkg_id are stored as integers, not text.
  EXPECT_EQ(query(db.get(), "SELECT id, name, version, subversion, arch, size, typeof(size), deleted_at FROM packages"),
            (Rows{{"1", "hello", "1.0", "1", "x86_64", "4096", "integer", "NULL"},
                  {"2", "world", "1.0", "1", "x86_64", "4096", "integer", "NULL"}}));
  EXPECT_EQ(query(db.get(), "SELECT id, pkg_id, typeof(pkg_id), name, version_constraint FROM dependencies"),
            (Rows{{"1", "1", "integer", "libc", ">= 2.36, < 3"}, {"2", "2", "integer", "libc", ">= 2.36, < 3"}}));
  const Rows stamps = query(db.get(), "SELECT created_at, updated_at, typeof(created_at) FROM packages");
  // Seconds may carry up to nine fraction digits with no trailing zero, then a UTC offset. So ".5"
  // matches while ".50" does not.
  const std::regex format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?[+-]\d{2}:\d{2})");
  for (const auto& row : stamps) {
    SCOPED_TRACE(row[0]);
    EXPECT_TRUE(std::regex_match(row[0], format));
    EXPECT_EQ(row[1], row[0]);
    EXPECT_EQ(row[2], "text");
  }

  // The record read back is the record written, timestamps to the nanosecond.
  auto pkg = package("third", "2.0");
  ASSERT_TRUE(repo->Create(pkg));
  RepoModelPkgs found;
  ASSERT_TRUE(repo->First(found, "name = ? AND version = ?", {"third", "2.0"}));
  EXPECT_EQ(found.ID, 3u);
  EXPECT_EQ(found.CreatedAt, pkg.CreatedAt);
  EXPECT_EQ(found.UpdatedAt, pkg.CreatedAt);
  EXPECT_EQ(std::tie(found.Name, found.Version, found.Subversion, found.Arch, found.Sha256, found.Size),
            std::tie(pkg.Name, pkg.Version, pkg.Subversion, pkg.Arch, pkg.Sha256, pkg.Size));
}

TEST_F(RepoTest, FirstSkipsDeletedRowsAndTakesTheLowestId) {
  auto repo = open();
  ASSERT_TRUE(repo);
  for (int i = 0; i < 3; ++i) {
    auto pkg = package("hello", "1." + std::to_string(i));
    ASSERT_TRUE(repo->Create(pkg));
  }
  const DbPtr db = openRaw(path_);
  // Soft-deletes row 1 from outside, so the rows left live for First are ids 2 and 3.
  exec(db.get(), "UPDATE packages SET deleted_at = '2024-05-01 13:45:12+02:00' WHERE id = 1");

  struct Case {
    std::string condition;
    std::vector<std::string> values;
    std::uint64_t wantId;  // 0: no row
  } cases[] = {
      {"name = ?", {"hello"}, 2},
      {"version = ?", {"1.0"}, 0},
      {"id > ?", {"2"}, 3},  // text compared with an integer column through its affinity
      {"name = ? OR version = ?", {"nothing", "1.2"}, 3},
      {"name = ?", {"hello' OR '1'='1"}, 0},
      {"name = ? OR 1 = 1", {"nothing"}, 2},  // the condition is parenthesised, so deleted_at still applies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    RepoModelPkgs out;
    // Preset, so a miss can be shown to leave the output record untouched.
    out.Name = "untouched";
    const Status status = repo->First(out, c.condition, c.values);
    if (c.wantId == 0) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::RecordNotFound);
      EXPECT_EQ(status.error().message(), "record not found");
      EXPECT_EQ(out.Name, "untouched");
    } else {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(out.ID, c.wantId);
    }
  }
}

TEST_F(RepoTest, FailingStatementsAreReportedOnStdout) {
  auto repo = open();
  ASSERT_TRUE(repo);
  struct Case {
    std::string condition;
    std::vector<std::string> values;
    std::string wantError;
    ErrorKind wantKind;
    std::string wantCondition;  // as the report writes it
  } cases[] = {
      {"name = ? AND arch = ?",
       {"hello", "x86_64"},
       "record not found",
       ErrorKind::RecordNotFound,
       R"(name = "hello" AND arch = "x86_64")"},
      {"nope = ?", {"a\"b"}, "no such column: nope", ErrorKind::Generic, R"(nope = "a\"b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    RepoModelPkgs out;
    Capture stdoutCapture(STDOUT_FILENO);
    const Status status = repo->First(out, c.condition, c.values);
    // The report must name the line of the First call, so that call has to stay directly above
    // this line.
    const int callLine = __LINE__ - 1;
    const std::string text = stdoutCapture.finish();

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.wantError);
    EXPECT_EQ(status.error().kind(), c.wantKind);
    // Standard output is a file here, and the report must carry no colour escape codes.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colours on a file";
    const auto report = parseReport(text);
    ASSERT_TRUE(report) << text;
    EXPECT_EQ(report->position, "repo_test.cpp:" + std::to_string(callLine));
    EXPECT_EQ(report->headline, c.wantError);
    EXPECT_EQ(report->rows, "0");
    // The values are written into the reported SQL in double quotes, with an inner quote escaped
    // as \". The caller's condition is put in parentheses and followed by the deleted_at filter,
    // the id ordering and LIMIT 1.
    EXPECT_EQ(report->sql, "SELECT * FROM `packages` WHERE (" + c.wantCondition +
                               ") AND `packages`.`deleted_at` IS NULL ORDER BY `packages`.`id` LIMIT 1");
  }
}

TEST_F(RepoTest, SlowStatementIsReported) {
  auto repo = open();
  ASSERT_TRUE(repo);
  // Another connection holds the write lock for a while; the insert waits for it through the busy
  // timeout and succeeds late.
  std::promise<void> locked;
  // BEGIN IMMEDIATE takes the write lock at once and holds it for 400 ms.
  std::thread holder([&] {
    const DbPtr db = openRaw(path_);
    exec(db.get(), "BEGIN IMMEDIATE");
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    exec(db.get(), "COMMIT");
  });
  // Waits until the lock is held, so the insert cannot start before it and is sure to be delayed.
  locked.get_future().wait();
  Capture stdoutCapture(STDOUT_FILENO);
  auto pkg = package("slow");
  const Status status = repo->Create(pkg);
  const std::string text = stdoutCapture.finish();
  holder.join();

  ASSERT_TRUE(status) << status.error().message();
  const auto report = parseReport(text);
  ASSERT_TRUE(report) << text;
  // The wait pushes the insert over the 200 ms threshold named in the headline; one row is
  // reported as written.
  EXPECT_EQ(report->headline, "SLOW SQL >= 200ms");
  EXPECT_EQ(report->rows, "1");
  // Timestamps appear in the report formatted by formatTimestamp and quoted; deleted_at appears as
  // NULL.
  const std::string stamp = "\"" + formatTimestamp(pkg.CreatedAt) + "\"";
  EXPECT_EQ(report->sql,
            "INSERT INTO `packages` (`created_at`,`updated_at`,`deleted_at`,`name`,`version`,`subversion`,`arch`,"
            "`sha256`,`size`) VALUES (" +
                stamp + "," + stamp + ",NULL,\"slow\",\"1.0\",\"1\",\"x86_64\",\"" + pkg.Sha256 + "\",4096)");
}

TEST_F(RepoTest, TransactionRollsBackUnlessCommitted) {
  auto repo = open();
  ASSERT_TRUE(repo);
  const DbPtr reader = openRaw(path_);
  // Reads through the separate connection, so it sees only what has been committed.
  const auto names = [&] { return query(reader.get(), "SELECT id, name FROM packages"); };
  {
    auto tx = Transaction::Begin(*repo);
    ASSERT_TRUE(tx);
    auto pkg = package("dropped");
    ASSERT_TRUE(repo->Create(pkg));
  }
  // The transaction was destroyed without Commit, and the insert is gone.
  EXPECT_EQ(names(), Rows{});
  {
    auto tx = Transaction::Begin(*repo);
    ASSERT_TRUE(tx);
    auto moved = std::move(*tx);  // the moved-from one must not roll back
    auto pkg = package("kept");
    ASSERT_TRUE(repo->Create(pkg));
    EXPECT_EQ(names(), Rows{}) << "visible before commit";
    ASSERT_TRUE(moved.Commit());
    // A second Commit on the same transaction fails.
    EXPECT_FALSE(moved.Commit());
  }
  // The rolled-back insert left nothing behind, not even its place in sqlite_sequence.
  EXPECT_EQ(names(), (Rows{{"1", "kept"}}));

  // A reader in the middle of a transaction keeps COMMIT from taking the file; the error comes back and
  // the destructor undoes the insert.
  sqlite3_busy_timeout(repo->handle(), 50);
  {
    auto tx = Transaction::Begin(*repo);
    ASSERT_TRUE(tx);
    auto pkg = package("blocked");
    ASSERT_TRUE(repo->Create(pkg));
    exec(reader.get(), "BEGIN");
    // This query is what makes the reader's deferred BEGIN take its shared lock, which then blocks
    // the commit.
    EXPECT_EQ(names().size(), 1u);
    const Status status = tx->Commit();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "database is locked");
    exec(reader.get(), "COMMIT");
  }
  // The failed commit left the transaction open, and its destructor rolled the insert back.
  EXPECT_EQ(names(), (Rows{{"1", "kept"}}));
}

TEST_F(RepoTest, RefusesFilesThatAreNotDatabases) {
  ASSERT_TRUE(open());
  const std::string index = readFile(path_);
  struct Case {
    std::string name, bytes, upgradeError, readError;
  } cases[] = {
      {"text", std::string(4096, 'x'), "file is not a database", "file is not a database"},
      {"cut in half", index.substr(0, index.size() / 2), "database disk image is malformed",
       "database disk image is malformed"},
      // SQLite takes an empty file for an empty database; it is still no index.
      {"empty", "", "", "not a repository index: it has no packages table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the valid index with each case's bytes.
    testing::writeFile(path_, c.bytes);
    auto repo = RepoOpen(path_, OpenMode::ReadWrite);  // the file is not read until the first statement
    ASSERT_TRUE(repo) << repo.error().message();
    const auto snapshot = ReadTransaction::Begin(**repo);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), c.readError);
    // The file is compared whole: a failed read must leave the bytes as they were.
    EXPECT_TRUE(readFile(path_) == c.bytes) << "the file changed";
    // The empty file has no upgrade error to check, so Upgrade is not tried on it.
    if (c.upgradeError.empty()) continue;
    const Status upgraded = (*repo)->Upgrade();
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().message(), c.upgradeError);
    EXPECT_TRUE(readFile(path_) == c.bytes) << "the file changed";
  }
  // ReadWrite mode neither opens nor creates a missing file.
  EXPECT_FALSE(RepoOpen(dir_ / "absent.db", OpenMode::ReadWrite));
  EXPECT_FALSE(testing::exists(dir_ / "absent.db"));
}

// The hook runs inside the upgrade's transaction: its failure undoes the upgrade, and an index that
// needs nothing never calls it.
TEST_F(RepoTest, UpgradeHookRunsBeforeCommitOnlyWhenSomethingChanges) {
  {
    const DbPtr db = openRaw(path_);
    // Two columns only, so the upgrade has eight to add and must call the hook.
    exec(db.get(), "CREATE TABLE `packages` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text)");
  }
  const std::string old = readFile(path_);
  auto repo = RepoOpen(path_, OpenMode::Create);
  ASSERT_TRUE(repo);
  int calls = 0;
  const Status refused = (*repo)->Upgrade([&]() -> Status {
    ++calls;
    // Not yet visible to another connection: the change is still uncommitted.
    const DbPtr other = openRaw(path_);
    EXPECT_EQ(query(other.get(), "SELECT count(*) FROM pragma_table_info('packages')"), (Rows{{"2"}}));
    return failf("hook says no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "hook says no");
  EXPECT_EQ(calls, 1);
  // After the refusal the file is byte for byte the old one: the added columns were rolled back.
  EXPECT_TRUE(readFile(path_) == old) << "the refused upgrade stayed";

  ASSERT_TRUE((*repo)->Upgrade([&]() -> Status {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 2);
  const DbPtr db = openRaw(path_);
  // The second upgrade went through, and all ten columns are there.
  EXPECT_EQ(query(db.get(), "SELECT count(*) FROM pragma_table_info('packages')"), (Rows{{"10"}}));
  ASSERT_TRUE((*repo)->Upgrade([&]() -> Status {
    ++calls;
    return {};
  }));
  // The third upgrade found nothing to change, so the hook was not called and calls stays at 2.
  EXPECT_EQ(calls, 2);
}

// A writer that dies inside its transaction leaves its changes in the file and the old pages in a
// journal. A read transaction rolls that back first, so the file then holds the committed state.
TEST_F(RepoTest, ReadTransactionSeesTheCommittedBytes) {
  {
    auto repo = open();
    ASSERT_TRUE(repo);
    auto pkg = package("committed");
    ASSERT_TRUE(repo->Create(pkg));
  }
  const std::string committed = readFile(path_);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* raw = nullptr;
    // The child opens its own connection after the fork rather than using one inherited from the
    // parent.
    sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // A tiny cache spills the uncommitted pages into the file long before any commit.
    sqlite3_exec(raw,
                 "PRAGMA cache_size = 2; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                 "WHERE i < 2000) INSERT INTO packages(name, sha256) SELECT 'lost', hex(randomblob(500)) FROM n",
                 nullptr, nullptr, nullptr);
    ::_exit(0);  // no rollback, no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The journal left behind is what a read transaction must roll back.
  ASSERT_TRUE(testing::exists(path_ + "-journal"));
  ASSERT_TRUE(readFile(path_) != committed) << "the crashed writer changed nothing";

  auto repo = RepoOpen(path_, OpenMode::ReadWrite);
  ASSERT_TRUE(repo);
  {
    auto snapshot = ReadTransaction::Begin(**repo);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    // Merely beginning the read transaction brought the file back to the committed bytes.
    EXPECT_TRUE(readFile(path_) == committed) << "not rolled back";
    // A writer waits for the reader: nothing can commit while the bytes are read.
    const DbPtr writer = openRaw(path_);
    // openRaw sets no busy timeout, so this insert fails at once instead of waiting for the
    // reader.
    EXPECT_NE(sqlite3_exec(writer.get(), "INSERT INTO packages(name) VALUES ('late')", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  RepoModelPkgs found;
  EXPECT_TRUE((*repo)->First(found, "name = ?", {"committed"}));
  // The lost rows are gone for good, not just hidden by the snapshot.
  EXPECT_FALSE((*repo)->First(found, "name = ?", {"lost"}));
}

TEST_F(RepoTest, LivePackagesSkipDeletedRowsAndGroupDependenciesByName) {
  auto repo = open();
  ASSERT_TRUE(repo);
  for (const char* name : {"a", "gone", "b"}) {
    auto pkg = package(name);
    ASSERT_TRUE(repo->Create(pkg));
  }
  // Creates one dependency row, keyed by package id, for the package rows made above.
  const auto depend = [&](std::uint64_t pkgId, const char* name, const char* constraint) {
    RepoModelDependencies dependency{.PkgId = pkgId, .Name = name, .VersionConstraint = constraint};
    ASSERT_TRUE(repo->Create(dependency));
  };
  depend(1, "zlib", ">=1.3");
  depend(1, "bash", "");
  depend(1, "dropped", "");
  depend(2, "of-a-deleted-package", "");
  depend(3, "libc", "=2");
  depend(9, "of-no-package", "");
  const DbPtr db = openRaw(path_);
  // Package 2 and the "dropped" dependency are soft-deleted. As a result, neither package 2's
  // dependency nor the one pointing at the absent id 9 may show up.
  exec(db.get(), "UPDATE packages SET deleted_at = '2024-05-01 13:45:12+02:00' WHERE id = 2");
  exec(db.get(), "UPDATE dependencies SET deleted_at = '2024-05-01 13:45:12+02:00' WHERE name = 'dropped'");

  auto live = repo->LivePackages();
  ASSERT_TRUE(live) << live.error().message();
  std::vector<std::string> seen;
  for (const auto& [pkg, dependencies] : *live) {
    std::string line = std::to_string(pkg.ID) + " " + pkg.Name + ":";
    for (const auto& d : dependencies) line += " " + d.Name + "(" + d.VersionConstraint + ")";
    seen.push_back(line);
    EXPECT_EQ(pkg.Size, 4096);
    EXPECT_FALSE(pkg.DeletedAt.has_value());
  }
  // Only live packages are listed, in id order, and each one's dependencies are sorted by name, so
  // bash comes before zlib.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 a: bash() zlib(>=1.3)", "3 b: libc(=2)"}));

  // A crafted index may hold ids that SQLite orders as negative numbers: they still find their rows.
  exec(db.get(), "UPDATE packages SET id = -5 WHERE id = 3; UPDATE dependencies SET pkg_id = -5 WHERE pkg_id = 3");
  live = repo->LivePackages();
  ASSERT_TRUE(live) << live.error().message();
  seen.clear();
  for (const auto& [pkg, dependencies] : *live) {
    std::string line = pkg.Name + ":";
    for (const auto& d : dependencies) line += " " + d.Name + "(" + d.VersionConstraint + ")";
    seen.push_back(line);
  }
  // b, now id -5, comes before a at id 1, and its dependency still follows it.
  EXPECT_EQ(seen, (std::vector<std::string>{"b: libc(=2)", "a: bash() zlib(>=1.3)"}));
}

TEST_F(RepoTest, DeletePackagesTakesTheirDependencyRowsAlongAndWaitsForTheCommit) {
  auto repo = open();
  ASSERT_TRUE(repo);
  for (const char* name : {"a", "b", "c"}) {
    auto pkg = package(name);
    ASSERT_TRUE(repo->Create(pkg));
    for (const char* dep : {"x", "y"}) {
      RepoModelDependencies dependency{.PkgId = pkg.ID, .Name = dep, .VersionConstraint = ""};
      ASSERT_TRUE(repo->Create(dependency));
    }
  }
  const DbPtr reader = openRaw(path_);
  const auto rows = [&] {
    return query(
        reader.get(),
        "SELECT 'p', id, name FROM packages UNION ALL SELECT 'd', pkg_id, name FROM dependencies ORDER BY 1, 2, 3");
  };
  const Rows all = rows();
  // Three packages and six dependencies.
  ASSERT_EQ(all.size(), 9U);
  {
    auto tx = Transaction::Begin(*repo);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo->DeletePackages({1, 3}));
    // The reader sees nothing of the deletes before the commit.
    EXPECT_EQ(rows(), all) << "visible before the commit";
  }
  // Destroying the transaction without Commit restored every row.
  EXPECT_EQ(rows(), all) << "not rolled back";
  {
    auto tx = Transaction::Begin(*repo);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo->DeletePackages({1, 3}));
    ASSERT_TRUE(tx->Commit());
  }
  // Only package 2 and its own two dependencies remain.
  EXPECT_EQ(rows(), (Rows{{"d", "2", "x"}, {"d", "2", "y"}, {"p", "2", "b"}}));
}

TEST_F(RepoTest, ReadOnlyOpenReadsButNeverWrites) {
  {
    auto repo = open();
    ASSERT_TRUE(repo);
    auto pkg = package("kept");
    ASSERT_TRUE(repo->Create(pkg));
  }
  const std::string before = readFile(path_);
  auto repo = RepoOpen(path_, OpenMode::Immutable);
  ASSERT_TRUE(repo) << repo.error().message();
  auto live = (*repo)->LivePackages();
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_EQ(live->size(), 1U);
  EXPECT_EQ(live->front().package.Name, "kept");

  Capture report(STDOUT_FILENO);  // the refused statement is reported there
  auto pkg = package("refused");
  const Status created = (*repo)->Create(pkg);
  const Status upgraded = (*repo)->Upgrade();
  // The captured report is discarded; it only keeps the refused statement's report off the test
  // output.
  std::ignore = report.finish();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "attempt to write a readonly database");
  // Upgrade succeeds without writing, because the index is already current.
  EXPECT_TRUE(upgraded) << "an index in shape needs no writing";
  // Closes the connection before the file is compared.
  repo->reset();
  EXPECT_TRUE(readFile(path_) == before);

  // A missing file is not created.
  Capture openReport(STDOUT_FILENO);
  auto missing = RepoOpen(dir_ / "missing.db", OpenMode::Immutable);
  std::ignore = openReport.finish();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unable to open database file");
  EXPECT_FALSE(testing::exists(dir_ / "missing.db"));
}

// A statement that would run forever ends with an Interrupted error once a termination signal comes.
TEST_F(RepoTest, ATerminationSignalStopsARunningStatement) {
  EXPECT_EXIT(
      {
        ::alarm(30);  // a statement that is never stopped ends the child by SIGALRM, failing the test
        auto repo = RepoOpen(path_, OpenMode::Create);
        if (!repo) std::_Exit(2);
        const global::TerminationSignals signals;
        testing::signalSelfSoon(SIGTERM);
        const auto endless = runStatement((*repo)->handle(),
                                          "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                                          "SELECT count(*) FROM r",
                                          {}, nullptr, std::source_location::current());
        std::_Exit(!endless && endless.error().isInterrupted() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RepoTest, MissingDirectoryFailsTheOpen) {
  const std::string path = dir_ / "missing/repo.db";
  // Set only around the open and cleared right after both captures end, so no other test sees it.
  global::SetGlobals(true);
  Capture stdoutCapture(STDOUT_FILENO);
  Capture stderrCapture(STDERR_FILENO);
  const auto repo = RepoOpen(path, OpenMode::Create);
  const int callLine = __LINE__ - 1;
  const std::string out = stdoutCapture.finish();
  const std::string err = stderrCapture.finish();
  global::SetGlobals(false);

  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().message(), "unable to open database file");
  // The missing directory is not created either.
  EXPECT_FALSE(testing::exists(dir_ / "missing"));
  // Standard output carries exactly one report line, naming the call line with an [error]
  // headline.
  const std::regex shape("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} repo_test\\.cpp:" + std::to_string(callLine) +
                         " \\[error\\] failed to initialize database, got error unable to open database file\n");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
  EXPECT_EQ(testing::logLines(err),
            std::vector<std::string>{"[common] [database.RepoOpen] ERROR: unable to open database file"});
}

TEST_F(RepoTest, SqliteShellReadsTheIndex) {
  {
    auto repo = open();
    ASSERT_TRUE(repo);
    auto pkg = package("hello");
    ASSERT_TRUE(repo->Create(pkg));
    RepoModelDependencies dep{.PkgId = pkg.ID, .Name = "zlib", .VersionConstraint = "*"};
    ASSERT_TRUE(repo->Create(dep));
  }
  // The sqlite3 command-line shell must read the file with no error output: the integrity check,
  // the schema dump and a join across both tables.
  const auto result = testing::run(
      {"/usr/bin/sqlite3", path_, "PRAGMA integrity_check", ".schema",
       "SELECT p.name, p.size, d.name, d.version_constraint FROM packages p JOIN dependencies d ON d.pkg_id = p.id"},
      {});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  // .schema lists the entries in the order they were created, with each index right after its
  // table.
  EXPECT_EQ(result.out, std::string("ok\n") + kPackagesSql +
                            ";\nCREATE TABLE sqlite_sequence(name,seq);\n"
                            "CREATE INDEX `idx_packages_deleted_at` ON `packages`(`deleted_at`);\n" +
                            kDependenciesSql +
                            ";\nCREATE INDEX `idx_dependencies_deleted_at` ON `dependencies`(`deleted_at`);\n"
                            "hello|4096|zlib|*\n");
}

}  // namespace
}  // namespace kolv::database
