#include "support/hotJournal.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::testing {

namespace {

const std::map<std::string, std::string> kShellEnv = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};

}  // namespace

void leaveHotJournal(const std::string& db) {
  // A two-page cache spills the uncommitted rows into the file long before a commit; `.system` then
  // kills the shell itself ($PPID of the command's shell) in the middle of the transaction.
  const std::string script =
      "PRAGMA cache_size = 2;\n"
      "BEGIN;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)\n"
      "  INSERT INTO packages(name, sha256) SELECT 'uncommitted', hex(randomblob(500)) FROM n;\n"
      ".system kill -9 $PPID\n";
  const auto r = run({"/usr/bin/sqlite3", "-batch", db}, RunOptions{.cwd = "/", .env = kShellEnv, .stdinText = script});
  EXPECT_EQ(r.exitCode, -1) << "the shell was to die by its own signal: " << r.err;
  ASSERT_TRUE(exists(db + "-journal")) << "no journal left beside " << db;
}

std::string committedSha256(const std::string& db) {
  const auto read = run({"/usr/bin/sqlite3", "-batch", db, "SELECT count(*) FROM sqlite_master"},
                        RunOptions{.cwd = "/", .env = kShellEnv, .stdinText = {}});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  // A hot journal is rolled back and removed; one whose header a killed writer never wrote holds
  // nothing to roll back, and SQLite leaves it where it is.
  if (exists(db + "-journal")) {
    const std::string journal = readFile(db + "-journal");
    EXPECT_TRUE(journal.empty() || journal.front() == '\0') << "reading " << db << " left a hot journal";
  }
  const auto sum = run({"/usr/bin/sha256sum", db}, RunOptions{.cwd = "/", .env = kShellEnv, .stdinText = {}});
  EXPECT_EQ(sum.exitCode, 0) << sum.err;
  return sum.out.substr(0, sum.out.find(' '));
}

}  // namespace kolv::testing
