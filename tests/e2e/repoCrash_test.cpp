// kolv-repo runs that end early, killed outright at points spread over a whole run or stopped by a
// termination signal, and the runs after them. Whatever the moment, a signature that exists matches
// the committed index, every row matches its file, and the next run leaves no trace of the dead one.
// The sqlite3 shell and sha256sum are the independent readers of the results.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hotJournal.hpp"
#include "support/oracles.hpp"
#include "support/rawtar.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"

namespace kolv::testing {
namespace {

namespace rt = rawtar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Enough kill points to land in every stage of a run; few enough to keep the test within a minute.
constexpr int kKillPoints = 14;

// Names in `dir` for which `wanted` holds; none when `dir` is missing.
std::vector<std::string> entriesOf(const std::string& dir, const std::function<bool(const std::string&)>& wanted) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (wanted(name)) names.push_back(name);
  }
  return names;
}

// Waits until `ready` holds, for at most 30 seconds.
bool waitFor(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// A package of several megabytes of random content: packing it again takes a measurable time, so
// kill points fall into every stage of a run.
const std::string& bigPackage() {
  static const std::string bytes = [] {
    constexpr int kFiles = 4;
    constexpr std::size_t kFileBytes = 2 << 20;
    std::mt19937_64 random(20240601);
    std::string tar = rt::file("KOLVPACKAGE.toml",
                               "[package]\nname = 'big'\nversion = '1'\nsubversion = '1'\narch = 'x86_64'\n"
                               "[dependencies]\nzlib = '>=1'\n") +
                      rt::dir("install");
    for (int i = 0; i < kFiles; ++i) {
      std::string content(kFileBytes, '\0');
      for (std::size_t at = 0; at < content.size(); at += sizeof(std::uint64_t)) {
        const std::uint64_t word = random();
        std::memcpy(content.data() + at, &word, sizeof word);
      }
      tar += rt::file("install/blob" + std::to_string(i), content);
    }
    return rt::gzip(tar + rt::end());
  }();
  return bytes;
}

class RepoCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(package(), bigPackage());
    ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  }

  std::string package() const { return box / "big.kolv.tar.gz"; }
  std::string db() const { return box / "repo/repo.db"; }
  std::string sig() const { return box / "repo/repo.db.sig"; }
  std::string stored() const { return box / "repo/packages/big-1-1.x86_64.kolv.tar.gz"; }
  std::string scratchArea() const { return box / "tmp/kolv"; }

  // An empty repository with a signature of its index.
  void freshSignedRepo() {
    ASSERT_EQ(shell(box.root(), "rm -rf repo").exitCode, 0);
    ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
    ASSERT_EQ(box.repo({"sign-repo", "repo", "k"}).exitCode, 0);
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{repoProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, RunOptions{.cwd = box.cwd, .env = box.env(), .stdinText = {}});
  }

  // Runs a command to its end and returns how long it took.
  Clock::duration timed(const std::vector<std::string>& args) {
    const auto begin = Clock::now();
    const auto r = box.repo(args);
    const auto took = Clock::now() - begin;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return took;
  }

  // Starts a command, kills it `after` its start and waits for it.
  void killAfter(const std::vector<std::string>& args, Clock::duration after) {
    auto child = start(args);
    std::this_thread::sleep_for(after);
    child->signal(SIGKILL);
    child->wait();
  }

  // No signature, or a whole one that names the committed index.
  void expectSignatureMatchesCommittedIndex() {
    if (!exists(sig())) return;
    const auto sigLines = lines(readFile(sig()));
    ASSERT_EQ(sigLines.size(), 7U) << "a signature file cut short";
    EXPECT_EQ(sigLines[3], "sha256: " + committedSha256(db()));
  }

  // Hidden files in the repository and anything in the scratch area.
  std::vector<std::string> leftovers() {
    return lines(shell(box.root(), "find repo -name '.*'; find tmp/kolv -mindepth 1 -maxdepth 1 2>/dev/null").out);
  }

  // What a kill left, as one word, to show which stages the kill points reached.
  std::string stateLeft() {
    if (exists(db() + "-journal")) return "hot journal";
    const bool file = exists(stored());
    const bool row = !sql(db(), "SELECT id FROM packages").empty();
    if (row) return "committed";
    if (file) return "file without row";
    if (!entriesOf(box / "repo/packages", [](const std::string& n) { return n.starts_with("."); }).empty()) {
      return "temporary package file";
    }
    if (!entriesOf(scratchArea(), [](const std::string&) { return true; }).empty()) return "scratch directory";
    return "nothing";
  }

  // Exactly one package file and one row, which agree, with the package's dependency.
  void expectOnePackageThatMatchesItsRow() {
    EXPECT_EQ(lines(shell(box / "repo/packages", "ls -A").out), std::vector<std::string>{"big-1-1.x86_64.kolv.tar.gz"});
    EXPECT_THAT(sql(db(), "SELECT name, sha256, size FROM packages"),
                ElementsAre("big|" + sha256Of(stored()) + "|" + sizeOf(stored())));
    EXPECT_THAT(sql(db(), "SELECT name FROM dependencies"), ElementsAre("zlib"));
  }

  Sandbox box;
};

TEST_F(RepoCrashTest, AddKilledAnywhereIsMendedByTheNextAdd) {
  freshSignedRepo();
  const auto duration = timed({"add-to-repo", "repo", package()});
  std::set<std::string> reached;
  for (int point = 0; point < kKillPoints; ++point) {
    const auto at = duration * (2 * point + 1) / (2 * kKillPoints);
    SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration<double>(at).count()) + " s");
    freshSignedRepo();
    killAfter({"add-to-repo", "repo", package()}, at);
    reached.insert(stateLeft());
    expectSignatureMatchesCommittedIndex();

    const auto again = box.repo({"add-to-repo", "repo", package()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    expectOnePackageThatMatchesItsRow();
    EXPECT_FALSE(exists(sig()));
    EXPECT_THAT(leftovers(), ElementsAre());
  }
  std::cout << "states after the kills:";
  for (const auto& state : reached) std::cout << " [" << state << "]";
  std::cout << "\n";
}

// remove-from-repo killed at any point: the next writer (sign-repo here) ends or undoes the removal, so
// the package is either whole (row and file) or gone (neither), and what it signs verifies.
TEST_F(RepoCrashTest, RemoveKilledAnywhereIsEndedByTheNextWriter) {
  freshSignedRepo();
  ASSERT_EQ(box.repo({"add-to-repo", "repo", package()}).exitCode, 0);
  ASSERT_EQ(box.repo({"sign-repo", "repo", "k"}).exitCode, 0);
  ASSERT_EQ(shell(box.root(), "cp -a repo saved").exitCode, 0);
  const auto restore = [&] { ASSERT_EQ(shell(box.root(), "rm -rf repo && cp -a saved repo").exitCode, 0); };
  const std::vector<std::string> remove{"remove-from-repo", "repo", "big-1-1.x86_64.kolv.tar.gz"};
  const auto duration = timed(remove);
  std::set<std::string> reached;
  for (int point = 0; point < kKillPoints; ++point) {
    const auto at = duration * (2 * point + 1) / (2 * kKillPoints);
    SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration<double>(at).count()) + " s");
    restore();
    killAfter(remove, at);
    const bool setAside =
        !entriesOf(box / "repo/packages", [](const std::string& n) { return n.starts_with("."); }).empty();
    const bool row = !sql(db(), "SELECT id FROM packages").empty();
    reached.insert(std::string(row ? "rows" : "no rows") + (setAside ? ", file set aside" : ""));
    expectSignatureMatchesCommittedIndex();

    const auto signedAgain = box.repo({"sign-repo", "repo", "k"});
    ASSERT_EQ(signedAgain.exitCode, 0) << signedAgain.err;
    if (sql(db(), "SELECT id FROM packages").empty()) {
      EXPECT_EQ(shell(box / "repo/packages", "ls -A").out, "");
      EXPECT_THAT(sql(db(), "SELECT count(*) FROM dependencies"), ElementsAre("0"));
    } else {
      expectOnePackageThatMatchesItsRow();
    }
    const auto verified = box.repo({"verify", "repo", "--key", "k.pub"});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_THAT(leftovers(), ElementsAre());
  }
  std::cout << "states after the kills:";
  for (const auto& state : reached) std::cout << " [" << state << "]";
  std::cout << "\n";
}

// sign-repo killed at any point over an index whose last writer died inside its transaction: the
// signature is absent or names the committed index, and the next run signs it cleanly.
TEST_F(RepoCrashTest, SignKilledAnywhereNeverLeavesASignatureThatDisagrees) {
  freshSignedRepo();
  ASSERT_EQ(box.repo({"add-to-repo", "repo", package()}).exitCode, 0);
  leaveHotJournal(db());
  const std::string crashed = readFile(db()), journal = readFile(db() + "-journal");
  const auto restore = [&] {
    writeFile(db(), crashed);
    writeFile(db() + "-journal", journal);
    std::filesystem::remove(sig());
  };
  const auto duration = timed({"sign-repo", "repo", "k"});
  expectSignatureMatchesCommittedIndex();

  for (int point = 0; point < kKillPoints; ++point) {
    const auto at = duration * (2 * point + 1) / (2 * kKillPoints);
    SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration<double>(at).count()) + " s");
    restore();
    killAfter({"sign-repo", "repo", "k"}, at);
    expectSignatureMatchesCommittedIndex();

    restore();
    ASSERT_EQ(box.repo({"sign-repo", "repo", "k"}).exitCode, 0);
    ASSERT_TRUE(exists(sig()));
    expectSignatureMatchesCommittedIndex();
    EXPECT_THAT(leftovers(), ElementsAre());
  }
}

// A termination signal in the middle of a run: the run removes what it made and ends with 128 + the
// signal's number; the repository is as it was, signature included, or holds the whole package.
TEST_F(RepoCrashTest, TerminationSignalsLeaveNothingBehind) {
  const auto scratchExists = [&] { return !entriesOf(scratchArea(), [](const std::string&) { return true; }).empty(); };
  const auto packing = [&] {
    return !entriesOf(box / "repo/packages", [](const std::string& n) { return n.starts_with(".big-"); }).empty();
  };
  struct Case {
    std::string name;
    int signal;
    std::vector<std::string> command;
    std::function<bool()> ready;  // when to send the signal; unset: while the run waits for the lock
  } cases[] = {
      {"SIGTERM once unpacking began", SIGTERM, {"add-to-repo", "repo", package()}, scratchExists},
      {"SIGINT once unpacking began", SIGINT, {"add-to-repo", "repo", package()}, scratchExists},
      {"SIGHUP once unpacking began", SIGHUP, {"add-to-repo", "repo", package()}, scratchExists},
      {"SIGTERM while packing", SIGTERM, {"add-to-repo", "repo", package()}, packing},
      {"SIGINT while packing", SIGINT, {"add-to-repo", "repo", package()}, packing},
      {"SIGHUP while packing", SIGHUP, {"add-to-repo", "repo", package()}, packing},
      {"SIGTERM while add-to-repo waits for the lock", SIGTERM, {"add-to-repo", "repo", package()}, nullptr},
      {"SIGHUP while sign-repo waits for the lock", SIGHUP, {"sign-repo", "repo", "k"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSignedRepo();
    const std::string before = shell(box / "repo", "find . -printf '%p|%s\\n' | sort; sha256sum repo.db*").out;
    int lock = -1;
    if (!c.ready) {
      lock = ::open((box / "repo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    auto child = start(c.command);
    if (c.ready) {
      ASSERT_TRUE(waitFor(c.ready));
    } else {
      ASSERT_TRUE(waitFor([&] { return someoneWaitsForLock(box / "repo"); }));
    }
    child->signal(c.signal);
    const auto r = child->wait();
    if (lock >= 0) ::close(lock);

    EXPECT_EQ(r.exitCode, 128 + c.signal) << r.err;
    if (exists(stored())) {
      // The signal came after the last point where the add could still be undone: it is complete.
      expectOnePackageThatMatchesItsRow();
      EXPECT_FALSE(exists(sig()));
    } else {
      EXPECT_THAT(r.err, HasSubstr("interrupted by SIG"));
      EXPECT_EQ(shell(box / "repo", "find . -printf '%p|%s\\n' | sort; sha256sum repo.db*").out, before);
    }
    EXPECT_THAT(leftovers(), ElementsAre());
  }
}

}  // namespace
}  // namespace kolv::testing
