// Scratch directories: private, gone with their owner, and swept by a later run once their owner was
// killed, while a live run's directory and anything not made by us stay. TMPDIR points each test at a
// fresh directory; a shell lays out the trees and lists what is left.
#include "common/package/scratchDir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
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
using testing::logLines;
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

// A parent is used only when it is a directory of ours. Anything else under the name (a file, a link,
// a pipe, another user's directory) is passed over with a warning for the running user's own
// kolv-<uid>, and when that is taken too, for a fresh directory beside them; nothing is ever made in
// what was passed over.
TEST_F(ScratchDirTest, ParentTakenBySomethingElseIsPassedOver) {
  const std::string uid = std::to_string(::geteuid());
  const std::string own = tmp / ("kolv-" + uid);
  const std::string notDir = "temporary directory " + area() + " is not a directory";
  const std::string link = "temporary directory " + area() + " is a symbolic link";
  const std::string foreign =
      "temporary directory " + area() + " is owned by uid 4242, not by the running user (uid " + uid + ")";
  const std::string fresh;  // a new directory beside the others
  struct Case {
    std::string name, setup;
    std::string used;                  // the parent used, or `fresh`
    std::vector<std::string> reasons;  // why the names before it were passed over
    std::vector<std::string> after;    // what is left below TMPDIR once the directory is gone
    bool needsRoot = false;
  } cases[] = {
      {"ours", "mkdir kolv", area(), {}, {"./kolv d"}},
      {"ours and open to others", "mkdir kolv && chmod 1777 kolv", area(), {}, {"./kolv d"}},
      {"TMPDIR not there yet", "rmdir " + tmp.path(), area(), {}, {"./kolv d"}},
      {"a file", "echo x > kolv", own, {notDir}, {"./kolv f", "./kolv-" + uid + " d"}},
      {"a link to a directory",
       "mkdir elsewhere && ln -s elsewhere kolv",
       own,
       {link},
       {"./elsewhere d", "./kolv l", "./kolv-" + uid + " d"}},
      {"a dangling link", "ln -s gone kolv", own, {link}, {"./kolv l", "./kolv-" + uid + " d"}},
      {"a named pipe", "mkfifo kolv", own, {notDir}, {"./kolv p", "./kolv-" + uid + " d"}},
      {"a file, and our own one open to others",
       "touch kolv && mkdir kolv-" + uid + " && chmod 777 kolv-" + uid,
       own,
       {notDir},
       {"./kolv f", "./kolv-" + uid + " d"}},
      {"a link, and our own name a file",
       "mkdir elsewhere && ln -s elsewhere kolv && touch kolv-" + uid,
       fresh,
       {link, "temporary directory " + own + " is not a directory"},
       {"./elsewhere d", "./kolv l", "./kolv-" + uid + " f"}},
      {"another user's directory",
       "mkdir kolv && chown 4242 kolv",
       own,
       {foreign},
       {"./kolv d", "./kolv-" + uid + " d"},
       true},
      {"both another user's",
       "mkdir kolv kolv-" + uid + " && chown 4242 kolv kolv-" + uid,
       fresh,
       {foreign, "temporary directory " + own + " is owned by uid 4242, not by the running user (uid " + uid + ")"},
       {"./kolv d", "./kolv-" + uid + " d"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a directory away
    ASSERT_EQ(shell("/", "rm -rf " + tmp.path() + " && mkdir " + tmp.path() + " && cd " + tmp.path() + " && " + c.setup)
                  .exitCode,
              0);
    std::string used;
    {
      ::testing::internal::CaptureStderr();
      const auto dir = ScratchDir::Create("repo");
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(dir) << dir.error().message();
      const std::string path = dir->path();
      if (c.used == fresh) {
        used = path;
        // mkdtemp's six letters and digits after the last name tried.
        EXPECT_TRUE(path.starts_with(own + "-") && path.size() == own.size() + 7 &&
                    std::all_of(path.begin() + static_cast<std::ptrdiff_t>(own.size()) + 1, path.end(),
                                [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }))
            << path;
      } else {
        used = c.used;
        ASSERT_TRUE(path.starts_with(c.used + "/")) << path;
        EXPECT_TRUE(kolv::utils::IsRandStringRunes(path.substr(c.used.size() + 1), 10)) << path;
        EXPECT_EQ(modeOf(c.used), "700");
      }
      EXPECT_EQ(modeOf(path), "700");
      std::vector<std::string> warnings;
      for (const std::string& reason : c.reasons) {
        warnings.push_back("[repo] [utils.ScratchDir] WARNING: " + reason + "; using " + used + " instead");
      }
      EXPECT_THAT(logLines(log), ElementsAreArray(warnings));
    }
    EXPECT_THAT(lines(shell(tmp.path(), "find . -mindepth 1 -printf '%p %y\\n' | LC_ALL=C sort").out),
                ElementsAreArray(c.after));
  }
}

// The running user's own parent, used while the shared one is taken, is swept like the shared one.
TEST_F(ScratchDirTest, OwnParentIsSweptToo) {
  const std::string own = tmp / ("kolv-" + std::to_string(::geteuid()));
  ASSERT_EQ(shell(tmp.path(), "touch kolv && mkdir -p " + own + "/abandonedA/deep " + own + "/lockedDirX").exitCode, 0);
  const kolv::utils::Fd otherRun = testing::holdLock(own + "/lockedDirX");
  ::testing::internal::CaptureStderr();
  const auto dir = ScratchDir::Create("repo");
  std::ignore = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_TRUE(dir->path().starts_with(own + "/")) << dir->path();
  std::vector<std::string> want = {"lockedDirX", dir->path().substr(own.size() + 1)};
  std::sort(want.begin(), want.end());
  EXPECT_THAT(lines(shell(own, "ls -A | LC_ALL=C sort").out), ElementsAreArray(want));
}

}  // namespace
}  // namespace kolv::package
