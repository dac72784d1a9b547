/*
 * Checks package file names: PkgFormatName joins name, version, subversion and arch as
 * name-version-subversion.arch.kolv.tar.gz with each part left unchanged, and IsPlainFileName
 * accepts only a non-empty name that stays inside one directory.
 */
#include "common/package/fileName.hpp"

#include <gtest/gtest.h>

namespace kolv::package {
namespace {

TEST(PkgFormatName, JoinsTheFourTextsUnchanged) {
  EXPECT_EQ(PkgFormatName("hello", "1.0", "1", "x86_64"), "hello-1.0-1.x86_64.kolv.tar.gz");
  // Dashes inside the parts are kept, and an empty subversion still leaves its dash, giving
  // "-.any".
  EXPECT_EQ(PkgFormatName("a-b", "2.0-rc.1", "", "any"), "a-b-2.0-rc.1-.any.kolv.tar.gz");
}

TEST(IsPlainFileName, OnlyNamesWithinOneDirectory) {
  struct Case {
    std::string_view name;
    bool plain;
  } cases[] = {
      {"hello-1.0-1.x86_64.kolv.tar.gz", true},
      {"..hidden", true},
      {"a\tb\n", true},  // odd, but no way out of the directory
      {"", false},
      {".", false},
      {"..", false},
      {"../x.kolv.tar.gz", false},
      {"a/b", false},
      {"/abs", false},
      {std::string_view("nul\0.kolv.tar.gz", 16), false},
  };
  // Odd characters such as tabs pass; only ".", "..", "/", NUL and the empty name are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlainFileName(c.name), c.plain);
  }
}

}  // namespace
}  // namespace kolv::package
