/*
 * Checks the architecture-name helpers against fixed tables. Normalize turns aliases, padded or
 * upper-case names and target triples into canonical names, and IsKnown accepts only canonical
 * names and bare aliases. Current reads KOLV_ARCH before the compiled-in architecture, and
 * FromHostArch maps host names regardless of case.
 */
#include "common/arch/arch.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kolv::arch {
namespace {

// The table expects a triple to be cut at its first dash, so x86-64-linux-gnu reads as x86 and
// gives i686, while a bare x86-64 is an alias of x86_64; blank input or a leading dash gives "".
TEST(Normalize, AliasesAndTriples) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" AMD64 ", "x86_64"},
      {"x86_64", "x86_64"},
      {"x86_64-pc-linux-gnu", "x86_64"},
      {"aarch64-linux-gnu", "aarch64"},
      {"armv7l-linux-gnueabihf", "armv7h"},
      {"i386-pc", "i686"},
      {"NOARCH", "any"},
      {"x86-64", "x86_64"},
      {"x86-64-linux-gnu", "i686"},
      {"sparc64-linux-gnu", "sparc64"},
      {"ppc64le", "ppc64le"},
      {"", ""},
      {"   ", ""},
      {"-x", ""},
      {"rv64", "riscv64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

TEST(IsKnown, CanonicalNamesAndAliases) {
  for (std::string_view name : {"x86_64", "i686", "aarch64", "armv7h", "armv6h", "riscv64", "any", "noarch", "all",
                                "x8664", "i486", "armv8l", "armhf", "arm", "armv6l", "rv64", "amd64"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsKnown(name));
  }
  // Unlike Normalize, IsKnown neither trims nor cuts triples, so padded names and triples count as
  // unknown.
  for (std::string_view name : {"sparc64-linux-gnu", "ppc64le", "", "  ", "-arm"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsKnown(name));
  }
}

TEST(Current, EnvironmentThenBuildArch) {
  // KOLV_ARCH belongs to the whole process, so its value is saved here and put back for later
  // tests.
  const char* saved = std::getenv("KOLV_ARCH");
  const std::string restore = saved ? saved : "";
  ::setenv("KOLV_ARCH", "arm64", 1);
  EXPECT_EQ(Current(), "aarch64");
  ::setenv("KOLV_ARCH", "   ", 1);
  EXPECT_EQ(Current(), "");  // set but blank still counts as set
  ::unsetenv("KOLV_ARCH");
  EXPECT_EQ(Current(), "x86_64");  // the default build compiles x86_64 in
  if (saved) ::setenv("KOLV_ARCH", restore.c_str(), 1);
}

TEST(FromHostArch, Table) {
  EXPECT_EQ(FromHostArch("amd64"), "x86_64");
  EXPECT_EQ(FromHostArch("386"), "i686");
  EXPECT_EQ(FromHostArch("arm64"), "aarch64");
  EXPECT_EQ(FromHostArch("arm"), "armv7h");
  EXPECT_EQ(FromHostArch("riscv64"), "riscv64");
  EXPECT_EQ(FromHostArch("MIPS64"), "mips64");
}

}  // namespace
}  // namespace kolv::arch
