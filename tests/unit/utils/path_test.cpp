/*
 * Checks the path helpers against tables of inputs and expected strings, tracing each input so
 * that a failing row names itself. The last test ties the three joining forms together, so a
 * change to how one of them places separators must be matched in the others.
 */
#include "common/utils/path.hpp"

#include <gtest/gtest.h>

namespace kolv::utils {
namespace {

// Cleaning works on the text alone: ".." above the root is dropped, a leading ".." on a relative
// path is kept, and a result that empties out becomes ".".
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

// An absolute path replaces the base and an empty path yields the base. The result is always
// cleaned, so "../.." from "/home/u" stops at "/".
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
  // Empty elements are skipped, and when none are left the result is "" rather than ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("c"), ".");
  EXPECT_EQ(dirName("/c"), "/");
  EXPECT_EQ(baseName("/srv/repo/"), "repo");
  EXPECT_EQ(baseName("/"), "/");
}

TEST(Path, ChildAndJoinAgree) {
  struct Case {
    std::string_view dir, name, child;
  } cases[] = {
      {"/", "bin", "/bin"},  // the root gets no second "/"
      {"/srv/repo", "packages", "/srv/repo/packages"},
      {"rel/", "f", "rel/f"},
      {"", "f", "f"},
      {"a/./b", "../c", "a/./b/../c"},  // text only: nothing is cleaned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.name));
    EXPECT_EQ(childPath(c.dir, c.name), c.child);
    std::string appended(c.dir);
    appendChild(appended, c.name);
    EXPECT_EQ(appended, c.child);
    // joinPath joins the same way and only cleans on top.
    EXPECT_EQ(joinPath({c.dir, c.name}), cleanPath(c.child));
  }
}

}  // namespace
}  // namespace kolv::utils
