// list, verify and remove-from-repo as a repository keeper runs them, on repositories that add-to-repo
// and sign-repo made: what each prints, what it leaves, and that a read-only mirror can be checked by
// a user who may not write it. The sqlite3 shell, sha256sum and stat are the independent readers, and
// list --json is read back with a JSON parser of the test's own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utils/fd.hpp"
#include "support/oracles.hpp"
#include "support/rawtar.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"
#include "support/unprivileged.hpp"

namespace kolv::testing {
namespace {

namespace rt = rawtar;
using ::testing::ElementsAre;

// Logged first by every run here, since the sandbox has no configuration file.
const std::string kNoConfig = "[common] [config.GetConfigManager] INFO: Config file not found";
// Stored names follow name-version-subversion.arch.kolv.tar.gz. kBar sorts before kFoo, which
// fixes the row order in list output.
const std::string kFoo = "foo-1.0-2.x86_64.kolv.tar.gz";
const std::string kBar = "bar-3-1.any.kolv.tar.gz";

// Every file below `dir` with its type, size and digest; equal snapshots mean nothing changed.
std::string snapshot(const std::string& dir) {
  // The first find gives path, type and size; the second adds a sha256 of each regular file.
  // Sorting both makes the text independent of directory order. Permissions and timestamps are not
  // part of it.
  return shell(dir, "find . -printf '%p|%y|%s\\n' | sort && find . -type f -exec sha256sum {} + | sort").out;
}

// Each test starts from an empty repository "main" and a key pair "k" / "k.pub" in the sandbox.
class RepoCommandsTest : public ::testing::Test {
 protected:
  // A fixed file-creation mask, inherited by the programs.
  void SetUp() override {
    // The mask is process-wide, so it is restored in TearDown for the tests that follow.
    savedMask_ = ::umask(022);
    ASSERT_EQ(box.repo({"create-repo", "main"}).exitCode, 0);
    ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
    // The key id is the second line of k.pub with its first six characters dropped. verify prints
    // it in its success line.
    keyId = lines(readFile(box / "k.pub")).at(1).substr(6);
  }
  void TearDown() override { ::umask(savedMask_); }

  // Adds a package built from the four identity values and a [dependencies] table.
  void add(const std::string& name, const std::string& version, const std::string& subversion, const std::string& arch,
           const std::string& dependencies) {
    // `dependencies` is appended as raw TOML lines, so callers pass "name = 'constraint'\n"
    // entries or an empty string for none.
    const std::string manifest = "[package]\nname = '" + name + "'\nversion = '" + version + "'\nsubversion = '" +
                                 subversion + "'\narch = '" + arch + "'\n[dependencies]\n" + dependencies;
    // Every add overwrites the same upload.bin. The name the file is stored under comes from the
    // manifest, not from the upload's name.
    writeFile(box / "upload.bin", rt::gzip(rt::file("KOLVPACKAGE.toml", manifest) + rt::dir("install") +
                                           rt::file("install/" + name, name + " payload\n") + rt::end()));
    const auto r = box.repo({"add-to-repo", "main", "upload.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // foo with two dependencies and bar with none, signed as "main".
  void addTwoAndSign() {
    // bash gets an empty constraint and zlib a real one, so list shows both forms. Signing after
    // both adds makes the signature cover the final index.
    add("foo", "1.0", "2", "x86_64", "zlib = '>=1.3'\nbash = ''\n");
    add("bar", "3", "1", "any", "");
    ASSERT_EQ(box.repo({"sign-repo", "main", "k"}).exitCode, 0);
  }

  std::string repo() { return box / "main"; }
  std::string db() { return box / "main/repo.db"; }
  std::string stored(const std::string& file) { return box / "main/packages/" + file; }

  Sandbox box;
  std::string keyId;

 private:
  // Holds the mask in force before SetUp, so TearDown can put it back.
  mode_t savedMask_ = 0;
};

TEST_F(RepoCommandsTest, ListPrintsOneLinePerPackageOrOneJsonDocument) {
  // An empty repository: plain list prints nothing at all, and --json prints an empty array
  // followed by a newline.
  const auto empty = box.repo({"list", "main"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(box.repo({"list", "main", "--json"}).out, "[]\n");

  addTwoAndSign();
  const auto r = box.repo({"list", "main"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig));
  // The columns are tab-separated: file, name, version, subversion, arch, size, sha256,
  // dependencies. Dependencies are sorted by name, a constraint is shown in parentheses only when
  // it is non-empty, and "-" stands for none. Rows are ordered by file name.
  EXPECT_EQ(r.out, kBar + "\tbar\t3\t1\tany\t" + sizeOf(stored(kBar)) + "\t" + sha256Of(stored(kBar)) + "\t-\n" + kFoo +
                       "\tfoo\t1.0\t2\tx86_64\t" + sizeOf(stored(kFoo)) + "\t" + sha256Of(stored(kFoo)) +
                       "\tbash, zlib (>=1.3)\n");

  const auto json = box.repo({"list", "main", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Parsed without exceptions; a discarded value means the output was not valid JSON.
  const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  EXPECT_EQ(parsed, nlohmann::json::parse(R"([
    {"file": ")" + kBar + R"(", "name": "bar", "version": "3", "subversion": "1", "arch": "any",
     "size": )" + sizeOf(stored(kBar)) + R"(, "sha256": ")" +
                                          sha256Of(stored(kBar)) + R"(", "dependencies": {}},
    {"file": ")" + kFoo + R"(", "name": "foo", "version": "1.0", "subversion": "2", "arch": "x86_64",
     "size": )" + sizeOf(stored(kFoo)) + R"(, "sha256": ")" +
                                          sha256Of(stored(kFoo)) +
                                          R"(", "dependencies": {"bash": "", "zlib": ">=1.3"}}
  ])"));
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"file\": ")) << "two-space indent";
}

TEST_F(RepoCommandsTest, ListValuesCannotBreakALine) {
  addTwoAndSign();
  // Writes a real tab and newline into foo's version and a newline into a constraint, bypassing
  // the program.
  sql(db(),
      "UPDATE packages SET version = 'a' || char(9) || 'b' || char(10) || 'c' WHERE name = 'foo';"
      "UPDATE dependencies SET version_constraint = char(10) || '>=1' WHERE name = 'zlib'");
  const auto r = box.repo({"list", "main"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 2U) << r.out;
  // Plain list escapes them as \t and \n, so foo stays on one line. The file column is rebuilt
  // from the row's fields, so it shows the altered version and not the stored file name.
  EXPECT_EQ(got[1], "foo-a\\tb\\nc-2.x86_64.kolv.tar.gz\tfoo\ta\\tb\\nc\t2\tx86_64\t" + sizeOf(stored(kFoo)) + "\t" +
                        sha256Of(stored(kFoo)) + "\tbash, zlib (\\n>=1)");

  const auto json = box.repo({"list", "main", "--json"});
  const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  // JSON output carries the raw characters unescaped.
  EXPECT_EQ(parsed[1]["version"], "a\tb\nc");
  EXPECT_EQ(parsed[1]["dependencies"]["zlib"], "\n>=1");

  // remove-from-repo takes the name as list printed it. The file was stored under the old version,
  // so only the rows are there to remove.
  const std::string printed = got[1].substr(0, got[1].find('\t'));
  const auto removed = box.repo({"remove-from-repo", "main", printed});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + printed + " from " + repo() + "\n");
  EXPECT_THAT(sql(db(), "SELECT name FROM packages"), ElementsAre("bar"));
}

TEST_F(RepoCommandsTest, ListOfNoRepositoryIsAnError) {
  const auto r = box.repo({"list", "absent", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(logLines(r.err),
              ElementsAre(kNoConfig, "[repo] [list] ERROR: open " + (box / "absent") + ": No such file or directory"));
  EXPECT_FALSE(exists(box / "absent"));
}

TEST_F(RepoCommandsTest, VerifyPassesASignedRepositoryAndReportsEachProblem) {
  addTwoAndSign();
  // The success line names the package count, the key id from SetUp and the repository name
  // recorded in the signature.
  const auto ok = box.repo({"verify", "main", "--key", "k.pub"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "Verified " + repo() + ": 2 package(s), signed by key " + keyId + " as repository \"main\"\n");
  EXPECT_THAT(logLines(ok.err), ElementsAre(kNoConfig, "[repo] [verify] INFO: Verifying repository at " + repo()));

  // Three faults at once: bar grows by one byte, an unindexed file appears, and --name asks for a
  // name the signature does not carry.
  writeFile(stored(kBar), readFile(stored(kBar)) + "x");
  writeFile(box / "main/packages/stray", "");
  const auto bad = box.repo({"verify", "main", "--key", "k.pub", "--name", "other"});
  EXPECT_EQ(bad.exitCode, 1);
  // One problem per line, in this order: signature name, size, stray file. The index size is the
  // new size minus the appended byte, for example 1001 bytes on disk against 1000 in the index.
  EXPECT_THAT(lines(bad.out), ElementsAre(box / "main/repo.db.sig: signed as repository \"main\", not \"other\"",
                                          stored(kBar) + ": " + sizeOf(stored(kBar)) + " bytes, the index says " +
                                              std::to_string(std::stoll(sizeOf(stored(kBar))) - 1),
                                          box / "main/packages/stray: not named by the index"));
  EXPECT_THAT(logLines(bad.err), ElementsAre(kNoConfig, "[repo] [verify] INFO: Verifying repository at " + repo(),
                                             "[repo] [verify] ERROR: 3 problem(s) found in " + repo()));
}

// Each case stops before any problem report: status 1, empty standard output, and the reason as
// the last log line.
TEST_F(RepoCommandsTest, VerifyWithoutAUsableKeyOrIndexStopsAtOnce) {
  addTwoAndSign();
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{"verify", "main"}, "--key is required: the public key file to verify with"},
      {{"verify", "main", "--key="}, "--key is required: the public key file to verify with"},
      {{"verify", "main", "--key", "k"},
       "loading public key: malformed key file: expected \"kolv-ed25519-public-key-v1\" followed by an id and base64 "
       "key material"},
      {{"verify", "main", "--key", "nope.pub"},
       "loading public key: open " + (box / "nope.pub") + ": No such file or directory"},
      {{"verify", "main", "--key", "k.pub", "--name", "a b"},
       "repository name \"a b\" is not usable: name \"a b\" contains disallowed character ' '"},
      {{"verify", "absent", "--key", "k.pub", "--name", "main"},
       "open " + (box / "absent") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const auto r = box.repo(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const auto logged = logLines(r.err);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "[repo] [verify] ERROR: " + c.logged);
  }
}

// A mirror whose every file and directory is read-only, checked by a user who owns none of it: the
// check reads only and leaves nothing behind.
TEST_F(RepoCommandsTest, VerifyAndListWorkOnAReadOnlyMirrorWithoutPrivileges) {
  addTwoAndSign();
  // cp -a copies the signed repository, then every file and directory loses write permission for
  // all users.
  ASSERT_EQ(shell(box.root(), "cp -a main mirror && chmod -R a-w mirror").exitCode, 0);
  const std::string before = snapshot(box / "mirror");
  const std::string program = repoProgram();
  // The lambda runs as an unprivileged user and returns "" on success or a description of the
  // failure. An empty result means the switch itself was impossible, and the test is skipped.
  const auto result = runUnprivileged(box.root(), [&]() -> std::string {
    // If that user could still write the mirror, the check would prove nothing.
    if (::access((box / "mirror").c_str(), W_OK) == 0) return "the mirror is writable";
    const auto verified = box.run(program, {"verify", "mirror", "--key", "k.pub", "--name", "main"});
    if (verified.exitCode != 0 || !verified.out.starts_with("Verified " + (box / "mirror") + ": 2 package(s)")) {
      return "verify: " + std::to_string(verified.exitCode) + "\n" + verified.out + verified.err;
    }
    const auto listed = box.run(program, {"list", "mirror"});
    if (listed.exitCode != 0 || lines(listed.out).size() != 2) {
      return "list: " + std::to_string(listed.exitCode) + "\n" + listed.out + listed.err;
    }
    return "";
  });
  if (!result) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(*result, "");
  // An unchanged snapshot shows that neither command created or altered anything in the mirror.
  EXPECT_EQ(snapshot(box / "mirror"), before);
}

TEST_F(RepoCommandsTest, RemoveTakesRowsDependenciesFileAndSignature) {
  addTwoAndSign();
  // bar's digest is taken first so its file can be shown untouched after removing foo.
  const std::string barDigest = sha256Of(stored(kBar));
  const auto r = box.repo({"remove-from-repo", "main", kFoo});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + kFoo + " from " + repo() + "\n");
  // Rows are removed before files, and the warning about re-signing comes between the two steps.
  EXPECT_THAT(
      logLines(r.err),
      ElementsAre(kNoConfig, "[repo] [removeFromRepo] INFO: Opening repository",
                  "[repo] [removeFromRepo] INFO: Finding packages in repository",
                  "[repo] [removeFromRepo] INFO: Removing packages from repository index",
                  "[repo] [removeFromRepo] WARNING: repository index changed: re-run sign-repo before publishing",
                  "[repo] [removeFromRepo] INFO: Removing package files"));
  // bar keeps id 2, so ids are not renumbered after a removal; foo's dependency rows are gone with
  // it.
  EXPECT_THAT(sql(db(), "SELECT id, name FROM packages"), ElementsAre("2|bar"));
  EXPECT_THAT(sql(db(), "SELECT pkg_id, name FROM dependencies"), ElementsAre());
  // repo.db.sig is gone: only the packages directory and the index remain, with bar's file alone
  // inside.
  EXPECT_THAT(lines(shell(box / "main", "ls -A . packages").out),
              ElementsAre(".:", "packages", "repo.db", "", "packages:", kBar));
  EXPECT_EQ(sha256Of(stored(kBar)), barDigest);

  // What is left is sound but for the signature that had to go.
  const auto v = box.repo({"verify", "main", "--key", "k.pub"});
  EXPECT_EQ(v.exitCode, 1);
  // The missing signature is the only problem verify still finds.
  EXPECT_EQ(v.out, box / "main/repo.db.sig: missing: the index is not signed\n");
}

TEST_F(RepoCommandsTest, RemoveOfAnUnknownNameChangesNothing) {
  addTwoAndSign();
  const std::string before = snapshot(repo());
  struct Case {
    std::vector<std::string> files;
    std::string logged;
  } cases[] = {
      {{kFoo, "nope.kolv.tar.gz"}, "package file \"nope.kolv.tar.gz\" is not in the repository " + repo()},
      {{"packages/" + kFoo}, "\"packages/" + kFoo + "\" is not a package file name: give the name as list prints it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    std::vector<std::string> args{"remove-from-repo", "main"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const auto r = box.repo(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logLines(r.err).back(), "[repo] [removeFromRepo] ERROR: " + c.logged);
    // Each refusal leaves the repository byte for byte as it was.
    EXPECT_EQ(snapshot(repo()), before);
  }

  const auto noIndex = box.repo({"remove-from-repo", "absent", kFoo});
  EXPECT_EQ(noIndex.exitCode, 1);
  // With no repository the error names the index path, and nothing is created at "absent".
  EXPECT_EQ(logLines(noIndex.err).back(), "[repo] [removeFromRepo] ERROR: opening " + (box / "absent/repo.db") +
                                              ": open " + (box / "absent/repo.db") + ": No such file or directory");
  EXPECT_FALSE(exists(box / "absent"));
}

TEST_F(RepoCommandsTest, RemoveOfANameTwiceAndOfAFileAlreadyGone) {
  addTwoAndSign();
  // foo's file is deleted first, and foo is named twice. The output has one line per package, and
  // the missing file is only a warning, so the status is still 0.
  ASSERT_EQ(::unlink(stored(kFoo).c_str()), 0);
  const auto r = box.repo({"remove-from-repo", "main", kFoo, kBar, kFoo});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + kFoo + " from " + repo() + "\nRemoved " + kBar + " from " + repo() + "\n");
  EXPECT_THAT(logLines(r.err),
              ::testing::Contains("[repo] [removeFromRepo] WARNING: " + stored(kFoo) + " was already missing"));
  EXPECT_THAT(sql(db(), "SELECT count(*) FROM packages"), ElementsAre("0"));
  EXPECT_EQ(shell(box / "main/packages", "ls -A").out, "");
}

// A file that cannot be removed once its rows are gone is an error, and the other files still go.
TEST_F(RepoCommandsTest, RemoveReportsAFileItCannotRemoveAndGoesOn) {
  addTwoAndSign();
  ASSERT_EQ(::unlink(stored(kFoo).c_str()), 0);
  // A non-empty directory now sits at foo's file path, so removing it fails with EISDIR. Both
  // index rows are still gone, bar's file is still removed, and the status is 1.
  writeFile(stored(kFoo) + "/inside", "x");
  const auto r = box.repo({"remove-from-repo", "main", kFoo, kBar});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Removed " + kBar + " from " + repo() + "\n");
  EXPECT_THAT(logLines(r.err),
              ::testing::Contains("[repo] [removeFromRepo] ERROR: remove " + stored(kFoo) + ": Is a directory"));
  EXPECT_THAT(sql(db(), "SELECT count(*) FROM packages"), ElementsAre("0"));
  EXPECT_EQ(shell(box / "main/packages", "ls -A").out, kFoo + "\n");
}

// Readers wait for a writer holding the repository lock, since the index may be in the middle of a
// transaction, and go on once it is released.
TEST_F(RepoCommandsTest, ListAndVerifyWaitForAWriter) {
  addTwoAndSign();
  const std::vector<std::vector<std::string>> runs = {{"list", "main"}, {"verify", "main", "--key", "k.pub"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    // The test takes an exclusive flock on the repository directory, the lock the readers are
    // expected to wait on.
    kolv::utils::Fd lock(::open(repo().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    std::vector<std::string> argv{repoProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, RunOptions{.cwd = box.root(), .env = box.env(), .stdinText = {}});
    bool waiting = false;
    // Polls up to 3000 times at 10 ms, about 30 seconds, for the child to block on the lock.
    for (int i = 0; i < 3000 && !waiting; ++i) {
      waiting = someoneWaitsForLock(repo());
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lock must be released before waiting on the child, or the wait would never return.
    lock.reset();
    const auto r = child.wait();
    EXPECT_TRUE(waiting) << "the run never waited for the lock";
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// An index that is no regular file is refused before SQLite opens it (a pipe would block the open
// for good), and the index's own reports never mix with the data on standard output.
TEST_F(RepoCommandsTest, ReadersRefuseAPipeAsTheIndexAndReportOnStandardError) {
  addTwoAndSign();
  // The real index is moved aside and a FIFO takes its path; opening a FIFO for reading blocks
  // until a writer appears.
  ASSERT_EQ(::rename(db().c_str(), (box / "saved.db").c_str()), 0);
  ASSERT_EQ(::mkfifo(db().c_str(), 0644), 0);
  const std::vector<std::vector<std::string>> runs = {{"list", "main"}, {"verify", "main", "--key", "k.pub"}};
  // sign-repo opens the index too, so it gets the pipe check, but it is left out of the
  // missing-table check below.
  std::vector<std::vector<std::string>> openers = runs;
  openers.push_back({"sign-repo", "main", "k"});
  for (const auto& args : openers) {
    SCOPED_TRACE(args.front());
    // Killed after a while rather than hanging the suite should the open block again.
    std::vector<std::string> timed{"-s", "KILL", "30", repoProgram()};
    timed.insert(timed.end(), args.begin(), args.end());
    const auto r = box.run("/usr/bin/timeout", timed);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::HasSubstr(db() + ": not a regular file (named pipe)"));
  }

  ASSERT_EQ(::unlink(db().c_str()), 0);
  ASSERT_EQ(::rename((box / "saved.db").c_str(), db().c_str()), 0);
  // The restored index is missing a table. The SQLite error must appear on standard error while
  // standard output stays empty.
  sql(db(), "DROP TABLE dependencies");
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    const auto r = box.repo(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::HasSubstr("no such table: dependencies"));
  }
}

TEST_F(RepoCommandsTest, RemoveStoppedBeforeItsCommitChangesNothing) {
  addTwoAndSign();
  const std::string before = snapshot(repo());
  // Holding the lock keeps the remove waiting before it changes anything, and SIGTERM is sent only
  // after it is seen waiting.
  kolv::utils::Fd lock(::open(repo().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  Child child({repoProgram(), "remove-from-repo", "main", kFoo},
              RunOptions{.cwd = box.root(), .env = box.env(), .stdinText = {}});
  // Bounded wait for the run to reach the lock; the signal must not come before it can be caught.
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    waiting = someoneWaitsForLock(repo());
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.signal(SIGTERM);
  const auto r = child.wait();
  lock.reset();
  ASSERT_TRUE(waiting) << "the run never waited for the lock";
  // The status is 128 plus the signal number, 143 for SIGTERM, and the interruption is the last
  // log line.
  EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.err;
  EXPECT_EQ(logLines(r.err).back(), "[repo] [removeFromRepo] ERROR: interrupted by SIGTERM");
  // Index, files and signature are all exactly as before the interrupted run.
  EXPECT_EQ(snapshot(repo()), before);
}

}  // namespace
}  // namespace kolv::testing
