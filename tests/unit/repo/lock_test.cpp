// The repository lock: a second taker waits for the holder, a termination signal ends the wait, and
// whoever takes the lock removes the temporary files of writers killed before they finished, and
// nothing else. A shell lays out the trees and lists what is left.
#include "repo/utils/lock.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/global/interrupt.hpp"
#include "support/oracles.hpp"
#include "support/spawn.hpp"
#include "support/tempdir.hpp"
#include "unit/repo/heldLock.hpp"

namespace kolv::repo::utils {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::holdLock;
using testing::lines;
using testing::lockedElsewhere;
using testing::shell;
using testing::TempDir;

TEST(LockRepository, WaitsForTheHolderAndHoldsTheLockUntilClosed) {
  TempDir tmp;
  ASSERT_EQ(shell(tmp.path(), "mkdir repo").exitCode, 0);
  const std::string repo = tmp / "repo";

  kolv::utils::Fd held = holdLock(repo);
  auto taking = std::async(std::launch::async, [&] { return LockRepository(repo); });
  EXPECT_EQ(taking.wait_for(300ms), std::future_status::timeout) << "took a lock that another holds";
  held.reset();
  ASSERT_EQ(taking.wait_for(30s), std::future_status::ready) << "still waiting after the holder let go";
  auto lock = taking.get();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lockedElsewhere(repo));
  lock->reset();
  EXPECT_FALSE(lockedElsewhere(repo));
}

// The record of a signal lasts for the rest of the process, so the wait runs in a child.
TEST(LockRepository, TerminationSignalEndsTheWait) {
  TempDir tmp;
  ASSERT_EQ(shell(tmp.path(), "mkdir repo").exitCode, 0);
  const std::string repo = tmp / "repo";
  EXPECT_EXIT(
      {
        const global::TerminationSignals signals;
        const kolv::utils::Fd held = holdLock(repo);
        testing::signalSelfSoon(SIGTERM);
        ::alarm(10);  // a wait that resumed after the signal would hang; SIGALRM fails the case instead
        const auto lock = LockRepository(repo);
        std::_Exit(!lock && lock.error().isInterrupted() && lock.error().message() == "interrupted by SIGTERM" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LockRepository, RemovesOnlyTheTemporariesOfKilledWriters) {
  TempDir tmp;
  // Our temporary names are ".<target>.<8 letters>". Beside the index only signatures are written
  // that way, in packages/ only package files; the cleaner removes regular files only and follows no
  // link it finds.
  const auto made = shell(tmp.path(),
                          "set -e\n"
                          "mkdir -p repo/packages outside\n"
                          "cd repo\n"
                          "touch repo.db repo.db.sig .repo.db.sig.abcdEFGH .repo.db.abcdEFGH .repo.db.sig.abcdEFG\n"
                          "touch .a-1-1.x86_64.kolv.tar.gz.abcdEFGH\n"
                          "cd packages\n"
                          "touch a-1-1.x86_64.kolv.tar.gz .a-1-1.x86_64.kolv.tar.gz.abcdEFGH .notes.txt.abcdEFGH\n"
                          "touch .repo.db.sig.abcdEFGH .b-1-1.x86_64.kolv.tar.gz.abcd-FGH\n"
                          "mkdir .c-1-1.x86_64.kolv.tar.gz.abcdEFGH\n"
                          "touch ../../outside/d-1-1.x86_64.kolv.tar.gz\n"
                          "ln -s ../../outside/d-1-1.x86_64.kolv.tar.gz .d-1-1.x86_64.kolv.tar.gz.abcdEFGH\n");
  ASSERT_EQ(made.exitCode, 0) << made.err;

  auto lock = LockRepository(tmp / "repo");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_THAT(lines(shell(tmp.path(), "find repo outside | LC_ALL=C sort").out),
              ElementsAreArray<std::string>({
                  "outside",
                  "outside/d-1-1.x86_64.kolv.tar.gz",
                  "repo",
                  "repo/.a-1-1.x86_64.kolv.tar.gz.abcdEFGH",
                  "repo/.repo.db.abcdEFGH",
                  "repo/.repo.db.sig.abcdEFG",
                  "repo/packages",
                  "repo/packages/.b-1-1.x86_64.kolv.tar.gz.abcd-FGH",
                  "repo/packages/.c-1-1.x86_64.kolv.tar.gz.abcdEFGH",
                  "repo/packages/.d-1-1.x86_64.kolv.tar.gz.abcdEFGH",
                  "repo/packages/.notes.txt.abcdEFGH",
                  "repo/packages/.repo.db.sig.abcdEFGH",
                  "repo/packages/a-1-1.x86_64.kolv.tar.gz",
                  "repo/repo.db",
                  "repo/repo.db.sig",
              }));
}

// A repository, or its packages/, may be a link to elsewhere: the writers follow it, so the cleaner does.
TEST(LockRepository, CleansWhereLinksLead) {
  TempDir tmp;
  const auto made = shell(tmp.path(),
                          "set -e\n"
                          "mkdir -p real store bare\n"
                          "ln -s real repo && ln -s ../store real/packages\n"
                          "touch real/.repo.db.sig.abcdEFGH store/.a-1-1.x86_64.kolv.tar.gz.abcdEFGH store/kept\n");
  ASSERT_EQ(made.exitCode, 0) << made.err;

  auto lock = LockRepository(tmp / "repo");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_THAT(lines(shell(tmp.path(), "find real store | LC_ALL=C sort").out),
              ElementsAreArray<std::string>({"real", "real/packages", "store", "store/kept"}));
  auto bare = LockRepository(tmp / "bare");
  EXPECT_TRUE(bare) << "a repository without packages/ yet: " << bare.error().message();
}

TEST(LockRepository, RepositoryThatIsNoDirectory) {
  TempDir tmp;
  testing::writeFile(tmp / "file", "");
  struct Case {
    std::string path, want;
  } cases[] = {
      {tmp / "missing", "open " + tmp / "missing" + ": No such file or directory"},
      {tmp / "file", "open " + tmp / "file" + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto lock = LockRepository(c.path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kolv::repo::utils
