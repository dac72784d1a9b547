#include "builder/utils/workspaceMark.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "builder/utils/dir.hpp"
#include "support/tempdir.hpp"

namespace kolv::builder::utils {
namespace {

using kolv::testing::exists;
using kolv::testing::TempDir;

// A mark cleared by its run is gone; one whose run ended without clearing it is found by the next.
TEST(WorkspaceMark, LeftOverUnlessCleared) {
  TempDir tmp;
  const std::string mark = FileWorkspaceMark(tmp.path());
  {
    auto first = WorkspaceMark::Take(tmp.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->LeftOver());
    EXPECT_TRUE(exists(mark));
    ASSERT_TRUE(first->Clear());
    EXPECT_FALSE(exists(mark));
  }
  {
    auto killed = WorkspaceMark::Take(tmp.path());
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->LeftOver());
  }  // not cleared, as by a run that was killed
  EXPECT_TRUE(exists(mark));
  auto next = WorkspaceMark::Take(tmp.path());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->LeftOver());
  ASSERT_TRUE(next->Clear());
  EXPECT_FALSE(exists(mark));
}

TEST(WorkspaceMark, RefusedWhileHeldOrNotAFile) {
  TempDir tmp;
  const std::string mark = FileWorkspaceMark(tmp.path());
  {
    auto held = WorkspaceMark::Take(tmp.path());
    ASSERT_TRUE(held);
    const auto second = WorkspaceMark::Take(tmp.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), mark + ": another kolv-builder run is using this workspace");
    // The refused run removes nothing of the holder's.
    EXPECT_TRUE(exists(mark));
  }
  ASSERT_EQ(::unlink(mark.c_str()), 0);
  ASSERT_EQ(::mkdir(mark.c_str(), 0755), 0);
  const auto dir = WorkspaceMark::Take(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), mark + ": not a regular file (directory)");
  ASSERT_EQ(::rmdir(mark.c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", mark.c_str()), 0);
  const auto link = WorkspaceMark::Take(tmp.path());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "create " + mark + ": Too many levels of symbolic links");
  EXPECT_FALSE(exists(tmp / "elsewhere"));
}

}  // namespace
}  // namespace kolv::builder::utils
