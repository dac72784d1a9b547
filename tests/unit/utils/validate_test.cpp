/*
 * Checks which names pass validation and the exact message given for each refusal. It also checks
 * that random strings are drawn only from ASCII letters.
 */
#include "common/utils/validate.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "common/utils/random.hpp"

namespace kolv::utils {
namespace {

TEST(ValidateName, Usable) {
  // A 128-character name is the longest accepted; the next test refuses 129.
  for (const std::string& name : std::vector<std::string>{"core", "9lives", "a+b-c.d_e", std::string(128, 'x')}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ValidateName(name));
  }
}

// Names are shown through the quoting helpers, so an invalid byte appears as \xff in the quoted
// name but as the replacement character in the rune.
TEST(ValidateName, Refusals) {
  // This 100-character name is within the length limit, yet its message still cuts the name to 64
  // characters plus "...". It also shows that the disallowed-character check runs before the
  // leading-character check, as ".a/b" does.
  const std::string long80 = std::string(79, 'a') + "/" + std::string(20, 'b');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "name must not be empty"},
      {std::string(129, 'a'), "name \"" + std::string(64, 'a') + "...\" exceeds 128 characters"},
      {"my repo", R"(name "my repo" contains disallowed character ' ')"},
      {"a/b", R"(name "a/b" contains disallowed character '/')"},
      {"a\tb", R"(name "a\tb" contains disallowed character '\t')"},
      {"caf\xc3\xa9", "name \"caf\xc3\xa9\" contains disallowed character '\xc3\xa9'"},
      {"x\xff", "name \"x\\xff\" contains disallowed character '\xef\xbf\xbd'"},
      {".hidden", R"(name ".hidden" must not start with '.')"},
      {"-x", R"(name "-x" must not start with '-')"},
      {"_x", R"(name "_x" must not start with '_')"},
      {"+x", R"(name "+x" must not start with '+')"},
      {".a/b", R"(name ".a/b" contains disallowed character '/')"},
      {long80, "name \"" + std::string(64, 'a') + "...\" contains disallowed character '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto status = ValidateName(c.in);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want);
  }
}

TEST(RandStringRunes, LettersOnly) {
  InitRandom();
  EXPECT_EQ(RandStringRunes(0), "");
  const std::string name = RandStringRunes(10);
  ASSERT_EQ(name.size(), 10U);
  for (const char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  // 1000 draws over 52 letters reach both ends of the alphabet.
  const std::string many = RandStringRunes(1000);
  EXPECT_NE(many.find_first_of("abc"), std::string::npos);
  EXPECT_NE(many.find_first_of("XYZ"), std::string::npos);
}

}  // namespace
}  // namespace kolv::utils
