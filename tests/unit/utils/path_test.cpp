#include "common/utils/path.hpp"

#include <gtest/gtest.h>

namespace kolv::utils {
namespace {

TEST(Path, Clean) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../..", "."},
      {"a/../../b", "../b"},
      {"/a/b/../../..", "/"},
      {"./", "."},
      {"abc/def/", "abc/def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Path, Resolve) {
  struct Case {
    std::string_view base, path, want;
  } cases[] = {
      {"/home/u", "pkg/../src/", "/home/u/src"},
      {"/home/u", "/opt//x/", "/opt/x"},
      {"/home/u", "", "/home/u"},
      {"/home/u", "../..", "/"},
      {"/home/u/", "./a", "/home/u/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResolvePath(c.base, c.path), c.want);
  }
}

TEST(Path, JoinDirAndBase) {
  EXPECT_EQ(joinPath({"/out", "pkg.tar.gz"}), "/out/pkg.tar.gz");
  EXPECT_EQ(joinPath({"", "a", "", "../b"}), "b");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("c"), ".");
  EXPECT_EQ(dirName("/c"), "/");
  EXPECT_EQ(baseName("/srv/repo/"), "repo");
  EXPECT_EQ(baseName("/"), "/");
}

}  // namespace
}  // namespace kolv::utils
