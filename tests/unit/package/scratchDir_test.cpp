// Scratch directories: private, gone with their owner, and swept by a later run once their owner was
// killed, while a live run's directory and anything not made by us stay. TMPDIR points each test at a
// fresh directory; a shell lays out the trees and lists what is left.
#include "common/package/scratchDir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils/random.hpp"
#include "support/oracles.hpp"
#include "support/scopedEnv.hpp"
#include "support/tempdir.hpp"
#include "unit/repo/heldLock.hpp"

namespace kolv::package {
namespace {

using ::testing::ElementsAreArray;
using testing::exists;
using testing::lines;
using testing::shell;
using testing::TempDir;

std::string modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return fmt::format("{:o}", st.st_mode & 07777);
}

class ScratchDirTest : public ::testing::Test {
 protected:
  std::string area() const { return tmp / "kolv"; }
  // The names in the shared area, sorted.
  std::vector<std::string> areaEntries() const { return lines(shell(area(), "ls -A | LC_ALL=C sort").out); }

  TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
};

TEST_F(ScratchDirTest, PrivateAndRemovedWithEverythingInIt) {
  ASSERT_EQ(shell(tmp.path(), "mkdir outside && touch outside/f").exitCode, 0);
  std::string path;
  {
    auto dir = ScratchDir::Create("repo");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    ASSERT_TRUE(path.starts_with(area() + "/")) << path;
    EXPECT_TRUE(kolv::utils::IsRandStringRunes(path.substr(area().size() + 1), 10)) << path;
    EXPECT_EQ(modeOf(area()), "700");
    EXPECT_EQ(modeOf(path), "700");
    EXPECT_TRUE(testing::lockedElsewhere(path));
    const auto filled = shell(path, "mkdir -p a/b && touch a/b/f && ln -s ../../outside link");
    ASSERT_EQ(filled.exitCode, 0) << filled.err;
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(tmp / "outside/f")) << "removal followed a link";
}

TEST_F(ScratchDirTest, OnlyTheLastOwnerRemovesIt) {
  std::optional<ScratchDir> owner;
  {
    auto made = ScratchDir::Create("repo");
    ASSERT_TRUE(made) << made.error().message();
    owner.emplace(std::move(*made));
  }
  const std::string path = owner->path();
  EXPECT_TRUE(exists(path)) << "the moved-from owner removed it";
  ASSERT_TRUE(owner->Remove());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(owner->path(), "");
}

TEST_F(ScratchDirTest, SweepsWhatKilledRunsLeftAndNothingElse) {
  // Killed runs left abandonedA and abandonedB, unlocked. lockedDirX belongs to a live run elsewhere;
  // the rest are not names of ours, not directories, or links.
  const auto made = shell(tmp.path(),
                          "set -e\n"
                          "mkdir -p kolv/abandonedA/deep outside\n"
                          "touch kolv/abandonedA/deep/f outside/f\n"
                          "mkdir kolv/abandonedB kolv/lockedDirX kolv/notOurs kolv/ab-defghij kolv/abcdefghijk\n"
                          "touch kolv/plainFileX\n"
                          "ln -s ../outside kolv/linkedDirX\n");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const kolv::utils::Fd otherRun = testing::holdLock(area() + "/lockedDirX");

  auto first = ScratchDir::Create("repo");
  ASSERT_TRUE(first) << first.error().message();
  auto second = ScratchDir::Create("repo");  // sweeps again, with the first one alive
  ASSERT_TRUE(second) << second.error().message();

  const std::string firstName = first->path().substr(area().size() + 1);
  const std::string secondName = second->path().substr(area().size() + 1);
  std::vector<std::string> want = {"ab-defghij", "abcdefghijk", "linkedDirX", "lockedDirX",
                                   "notOurs",    "plainFileX",  firstName,    secondName};
  std::sort(want.begin(), want.end());
  EXPECT_THAT(areaEntries(), ElementsAreArray(want));
  EXPECT_TRUE(exists(tmp / "outside/f"));
}

// A run sweeps a bounded number of directories; a larger backlog drains over the next runs.
TEST_F(ScratchDirTest, LargeBacklogDrainsOverRuns) {
  const auto made = shell(tmp.path(),
                          "set -e\n"
                          "mkdir kolv\n"
                          "for i in $(seq 70); do mkdir kolv/abandon$(printf %03d $i | tr 0-9 A-J); done\n");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto first = ScratchDir::Create("repo");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(areaEntries().size(), 70U - 64U + 1U);
  auto second = ScratchDir::Create("repo");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(areaEntries().size(), 2U);
}

TEST_F(ScratchDirTest, SharedAreaMustBeOurDirectory) {
  struct Case {
    std::string name, setup, error;  // no error: Create succeeds
  } cases[] = {
      {"a file", "touch kolv", "temporary directory " + area() + " is not a directory"},
      {"a link to a directory", "mkdir elsewhere && ln -s elsewhere kolv",
       "temporary directory " + area() + " is not a directory"},
      {"open to others", "mkdir kolv && chmod 1777 kolv", ""},
      {"TMPDIR not there yet", "rmdir " + tmp.path(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("/", "rm -rf " + tmp.path() + " && mkdir " + tmp.path() + " && cd " + tmp.path() + " && " + c.setup)
                  .exitCode,
              0);
    const auto dir = ScratchDir::Create("repo");
    if (!c.error.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(modeOf(area()), "700");
  }
}

TEST_F(ScratchDirTest, SharedAreaOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the area to another user";
  ASSERT_EQ(shell(tmp.path(), "mkdir kolv && chown 4242 kolv").exitCode, 0);
  const auto dir = ScratchDir::Create("repo");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "temporary directory " + area() + " is owned by uid 4242, not by the running user (uid 0)");
  EXPECT_THAT(areaEntries(), ::testing::ElementsAre());
}

}  // namespace
}  // namespace kolv::package
