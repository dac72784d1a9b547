// The nearest-name suggestion: distances counted as edits, swaps of neighbours as one, and a bound
// that keeps unrelated words from suggesting anything.
#include "builder/utils/nearestName.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kolv::builder::utils {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  struct Case {
    std::string_view a, b;
    std::size_t want;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"install", "install", 0},
      {"instal", "install", 1},
      {"sources", "source", 1},
      {"pakcage", "package", 1},
      {"scirpt", "script", 1},
      {"ab", "ba", 1},
      {"abc", "ca", 3},
      {"kitten", "sitting", 3},
      {"dependency", "dependencies", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " -> " + std::string(c.b));
    EXPECT_EQ(EditDistance(c.a, c.b), c.want);
    EXPECT_EQ(EditDistance(c.b, c.a), c.want);
  }
}

TEST(NearestName, SuggestsOnlyCloseNames) {
  constexpr std::string_view kTables[] = {"package", "dependencies", "source", "prepare", "build", "install"};
  struct Case {
    std::string_view word;
    std::optional<std::size_t> want;
  } cases[] = {
      {"sources", 2},
      {"instal", 5},
      {"pakage", 0},
      {"dependancies", 1},
      {"dependency", 1},
      {"biuld", 4},
      {"prepar", 3},
      // Far from every name, or too short to judge.
      {"download", std::nullopt},
      {"x", std::nullopt},
      {"bu", std::nullopt},
      {"", std::nullopt},
      // A name that is there is not a suggestion for itself.
      {"build", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(NearestName(c.word, kTables), c.want);
  }
}

TEST(NearestName, FirstOfEquallyNearNamesWins) {
  constexpr std::string_view kNames[] = {"bat", "cat", "hat"};
  EXPECT_EQ(NearestName("mat", kNames), 0U);
  constexpr std::string_view kReversed[] = {"hat", "cat", "bat"};
  EXPECT_EQ(NearestName("mat", kReversed), 0U);
  EXPECT_EQ(NearestName("cat", kNames), 0U);  // "bat" and "hat" are one edit away; "cat" itself is skipped
}

}  // namespace
}  // namespace kolv::builder::utils
