// Repositories whose index, or what lies beside it, was crafted by someone without the key: a mirror
// operator, an uploader, a second maintainer. Each reader answers quickly with one clear line, never
// vouches for bytes the key holder did not sign, and adds no file to the repository; each writer
// refuses what SQLite would read or fold in beside the index. The sqlite3 shell crafts the files.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hotJournal.hpp"
#include "support/oracles.hpp"
#include "support/sandbox.hpp"
#include "support/signedRepo.hpp"
#include "support/spawn.hpp"
#include "support/unprivileged.hpp"

namespace kolv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Generous for a loaded machine; a run that hangs is killed at this point and fails the test.
constexpr double kSecondsAllowed = 60;

class CraftedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { repo = makeSignedRepository(box, "main"); }

  std::string db() const { return repo.dir + "/repo.db"; }
  std::string hello() const { return repo.dir + "/packages/" + repo.files.at(0); }

  // Every name in the repository with its size and digest, to show that nothing was added or changed.
  std::string contents() const {
    return shell(repo.dir, "find . ! -type p -printf '%p %y %s\\n' | sort; find . -type f -exec sha256sum {} + | sort")
        .out;
  }

  // Runs kolv-repo, killing it when it takes longer than kSecondsAllowed.
  RunResult bounded(const std::vector<std::string>& args) {
    std::vector<std::string> argv{repoProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, RunOptions{.cwd = box.cwd, .env = box.env(), .stdinText = {}});
    auto [result, inTime] = child.waitAtMost(kSecondsAllowed);
    EXPECT_TRUE(inTime) << "kolv-repo " << args.front() << " was still running after " << kSecondsAllowed << " s";
    return result;
  }

  RunResult verify() { return bounded({"verify", "main", "--key", repo.publicKey}); }
  RunResult list() { return bounded({"list", "main"}); }

  // The index changed by `statements`, run by the sqlite3 shell on a copy so that nothing is left
  // beside the repository's own file.
  void rewriteIndex(const std::string& statements) {
    const auto r = shell(box.root(), "cp main/repo.db crafted.db && sqlite3 crafted.db \"" + statements +
                                         "\" && mv crafted.db main/repo.db");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  Sandbox box;
  SignedRepository repo;
};

// The last log line of a run, without its time stamp.
std::string lastLog(const RunResult& r) {
  const auto logged = logLines(r.err);
  return logged.empty() ? std::string() : logged.back();
}

// The attack that once passed: a copy of the signed index turned into write-ahead-log mode, a row's
// digest and size changed there, the log placed beside the untouched repo.db and the package file
// replaced. Readers see only repo.db's signed bytes, so the swapped file is reported.
TEST_F(CraftedIndexTest, AWriteAheadLogBesideTheIndexIsNeverRead) {
  const std::string signedSize = sql(db(), "SELECT size FROM packages WHERE name = 'hello'").at(0);
  writeFile(box / "evil", "evil bytes");
  const std::string evilSha = sha256Of(box / "evil");
  const auto planted = shell(box.root(),
                             "cp main/repo.db copy.db && sqlite3 copy.db "
                             "'PRAGMA journal_mode=WAL' 'PRAGMA wal_autocheckpoint=0' "
                             "\"UPDATE packages SET sha256 = '" +
                                 evilSha +
                                 "', size = 10 WHERE name = 'hello'\" "
                                 "'.system cp copy.db-wal main/repo.db-wal'");
  ASSERT_EQ(planted.exitCode, 0) << planted.err;
  // What SQLite makes of the index with that log beside it: the attacker's row.
  ASSERT_EQ(shell(box.root(), "mkdir probe && cp main/repo.db main/repo.db-wal probe/").exitCode, 0);
  ASSERT_THAT(sql(box / "probe/repo.db", "SELECT sha256 FROM packages WHERE name = 'hello'"), ElementsAre(evilSha));
  writeFile(hello(), "evil bytes");
  const std::string before = contents();

  const auto v = verify();
  EXPECT_EQ(v.exitCode, 1) << v.err;
  EXPECT_THAT(lines(v.out), ElementsAre(hello() + ": 10 bytes, the index says " + signedSize));
  const auto l = list();
  EXPECT_EQ(l.exitCode, 0) << l.err;
  EXPECT_THAT(l.out, ::testing::Not(HasSubstr(evilSha)));
  EXPECT_EQ(contents(), before) << "a reader changed the repository";

  // A writer would fold the log into the index, so every writer refuses it; the signature stays.
  const std::string signature = readFile(repo.dir + "/repo.db.sig");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sign-repo", "main", "main-key"},
                                               {"create-repo", "main"},
                                               {"add-to-repo", "main", box / "in/hello.kolv.tar.gz"},
                                               {"remove-from-repo", "main", repo.files.at(1)}}) {
    SCOPED_TRACE(args.front());
    const auto r = bounded(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(lastLog(r), HasSubstr("ERROR: " + db() + "-wal: a write-ahead log lies beside the index"));
    EXPECT_EQ(contents(), before);
  }
  EXPECT_EQ(readFile(repo.dir + "/repo.db.sig"), signature);
}

// A mirror that its reader may not write, holding a log and its shared-memory file from elsewhere:
// the signed index is judged alone and nothing is written, as an ordinary user.
TEST_F(CraftedIndexTest, AReadOnlyMirrorWithALogBesideTheIndexIsJudgedByItsSignedBytes) {
  writeFile(db() + "-wal", std::string(4096, 'w'));
  writeFile(db() + "-shm", std::string(32768, '\0'));
  ASSERT_EQ(shell(box.root(), "chmod -R a-w main").exitCode, 0);
  const std::string before = contents();
  const auto report = runUnprivileged(box.root(), [&] {
    const auto v = box.repo({"verify", "main", "--key", repo.publicKey});
    const auto l = box.repo({"list", "main"});
    return std::to_string(v.exitCode) + " " + std::to_string(l.exitCode) + "\n" + v.out + l.out;
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  const auto reported = lines(*report);
  ASSERT_GE(reported.size(), 4U) << *report;
  EXPECT_EQ(reported[0], "0 0");
  EXPECT_THAT(reported[1], ::testing::StartsWith("Verified " + repo.dir + ": 2 package(s)"));
  EXPECT_EQ(contents(), before);
}

// Indexes whose schema would make a reader run forever or build huge values, or which hold what no
// repository index has: the readers refuse each before reading a row, with one line.
TEST_F(CraftedIndexTest, ReadersRefuseASchemaThatIsNotTheIndexes) {
  struct Case {
    std::string name, statements, refusal;
  } cases[] = {
      {"a view with an endless recursive query in place of a table",
       "DROP TABLE dependencies; CREATE VIEW dependencies AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
       "SELECT n + 1 FROM r) SELECT n AS id, NULL AS created_at, NULL AS updated_at, NULL AS deleted_at, "
       "n AS pkg_id, 'x' AS name, '' AS version_constraint FROM r;",
       "not a repository index: \"dependencies\" is a view, not a table"},
      {"a generated column that builds a 400 MB string per row",
       "ALTER TABLE packages ADD COLUMN big text GENERATED ALWAYS AS (printf('%.*c', 400000000, 'x')) VIRTUAL;",
       "not a repository index: column \"big\" of table \"packages\" is generated"},
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON packages BEGIN SELECT 1; END;",
       "not a repository index: it holds the trigger \"t\"; a repository index has none"},
      {"another table", "CREATE TABLE extra(x);",
       "not a repository index: it holds the table \"extra\", which is not one of its tables"},
      {"an index of another shape", "CREATE INDEX idx_packages_name ON packages(name);",
       "not a repository index: it holds the index \"idx_packages_name\", which is not one of its indexes"},
  };
  const std::string signedIndex = readFile(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(db(), signedIndex);
    rewriteIndex(c.statements);
    const std::string before = contents();
    for (const auto& r : {verify(), list()}) {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(lastLog(r), HasSubstr("ERROR: reading " + db() + ": " + c.refusal));
    }
    EXPECT_EQ(contents(), before);
  }
}

// The writers leave a maintainer's trigger alone, but refuse a view or a generated column standing in
// for the index's own tables.
TEST_F(CraftedIndexTest, WritersRefuseOnlyWhatStandsInForTheTables) {
  rewriteIndex(
      "CREATE TABLE audit(name); CREATE TRIGGER t AFTER INSERT ON packages BEGIN "
      "INSERT INTO audit VALUES (new.name); END;");
  writeFile(box / "in/extra.kolv.tar.gz", readFile(box / "in/hello.kolv.tar.gz"));
  const auto removed = bounded({"remove-from-repo", "main", repo.files.at(0)});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  const auto added = bounded({"add-to-repo", "main", box / "in/hello.kolv.tar.gz"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_THAT(sql(db(), "SELECT name FROM audit"), ElementsAre("hello"));

  struct Case {
    std::string name, statements, refusal;
  } cases[] = {
      {"a view for the package table",
       "DROP TRIGGER t; ALTER TABLE packages RENAME TO old; CREATE VIEW packages AS SELECT * FROM old;",
       "not a repository index: \"packages\" is a view, not a table"},
      {"a generated column", "ALTER TABLE dependencies ADD COLUMN g GENERATED ALWAYS AS (name || name) VIRTUAL;",
       "not a repository index: column \"g\" of table \"dependencies\" is generated"},
  };
  const std::string shaped = readFile(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(db(), shaped);
    rewriteIndex(c.statements);
    const std::string before = contents();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add-to-repo", "main", box / "in/hello.kolv.tar.gz"},
          {"create-repo", "main"},
          {"sign-repo", "main", "main-key"},
          {"remove-from-repo", "main", repo.files.at(1)}}) {
      SCOPED_TRACE(args.front());
      const auto r = bounded(args);
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_THAT(lastLog(r), HasSubstr("ERROR: reading " + db() + ": " + c.refusal));
      EXPECT_EQ(contents(), before);
    }
  }
}

// A named pipe in place of any file SQLite keeps beside the index used to hang every command past
// SIGTERM; now each command refuses it at once.
TEST_F(CraftedIndexTest, APipeBesideTheIndexIsRefusedByEveryCommand) {
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(side);
    const std::string pipe = db() + side;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const std::string before = contents();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", "main", "--key", repo.publicKey},
                                                 {"list", "main"},
                                                 {"sign-repo", "main", "main-key"},
                                                 {"add-to-repo", "main", box / "in/hello.kolv.tar.gz"},
                                                 {"remove-from-repo", "main", repo.files.at(1)},
                                                 {"create-repo", "main"}}) {
      SCOPED_TRACE(args.front());
      const auto r = bounded(args);
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_THAT(lastLog(r), HasSubstr("ERROR: " + pipe + ": not a regular file (named pipe)"));
      EXPECT_EQ(contents(), before);
    }
    ASSERT_EQ(::unlink(pipe.c_str()), 0);
  }
}

// A journal is hot only as SQLite judges it: one whose header was never written holds nothing to roll
// back and is no obstacle; a hot one is refused by the readers until create-repo, the remedy their
// message names, rolls it back.
TEST_F(CraftedIndexTest, AJournalIsHotOnlyWhenSqliteWouldRollItBack) {
  writeFile(db() + "-journal", std::string(512, '\0'));
  const auto l = list();
  EXPECT_EQ(l.exitCode, 0) << l.err;
  EXPECT_EQ(lines(l.out).size(), 2U);
  const auto v = verify();
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  ASSERT_EQ(::unlink((db() + "-journal").c_str()), 0);

  leaveHotJournal(db());
  const auto refused = list();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(lastLog(refused), HasSubstr("(such as create-repo) rolls the journal back"));
  const auto created = bounded({"create-repo", "main"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_FALSE(exists(db() + "-journal"));
  const auto after = list();
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out, l.out);
}

// sign-repo signs the bytes that stay: once it has said so, verify agrees.
TEST_F(CraftedIndexTest, WhatSignRepoSignedVerifies) {
  rewriteIndex("INSERT INTO dependencies(pkg_id, name, version_constraint) VALUES (1, 'extra', '');");
  const auto s = bounded({"sign-repo", "main", "main-key"});
  ASSERT_EQ(s.exitCode, 0) << s.err;
  const auto v = verify();
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
}

}  // namespace
}  // namespace kolv::testing
