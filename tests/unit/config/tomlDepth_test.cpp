/*
 * Checks TomlNestingDepth, a scan that reports how deeply a TOML text nests, against a second
 * bound argument. For valid documents each expected depth is also checked against the tree that
 * toml++ actually builds, measured by fuzz::treeDepth. Very deep generated texts show that the
 * scan gives up one level past its bound. Invalid texts show that levels met before the fault are
 * still counted. A bound of 1000 is used wherever the bound must never cut in.
 */
#include "common/config/tomlDepth.hpp"

#include <algorithm>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "fuzz/tomlFuzz.hpp"  // treeDepth: the parsed tree as an oracle for the scan

namespace kolv::config {
namespace {

// Concatenates `piece` `times` times, so zero gives an empty string; the deep inputs below are
// built from it.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each case is checked twice, by the scan and by the parsed tree, so a wrong `want` shows up as an
// oracle mismatch. For example, "a . b\t.c = 1" is a → b → c, three levels. The cases also show
// that an empty array adds a level while an empty inline table adds none.
TEST(TomlNestingDepth, CountsWhatTheParserBuilds) {
  // Every document is valid TOML, and the parser builds a tree exactly as deep as stated: brackets,
  // braces, quotes, dots and "#" inside strings and comments count for nothing.
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"only comments", "# [a.b.c]\n  # x = [[[\n", 0},
      {"plain key", "a = 1\n", 1},
      {"dotted key with blanks", "a . b\t.c = 1\n", 3},
      {"quoted key parts hold dots", "\"a.b\".'c.d' = 1\n'x.y.z' = 2\n", 2},
      {"quoted key with an escaped quote", "\"a\\\".b\" = 1\n", 1},
      {"empty quoted key", "\"\" = 1\n", 1},
      {"number-like dotted key", "1.2.3 = true\n", 3},
      {"table header", "[a.b]\n", 2},
      {"keys below a header", "[a.b]\nc.d = 1\n[e]\nf = 2\n", 4},
      {"header with quoted parts and blanks", "[ a . \"b.c\" . 'd' ]\nx = 1\n", 4},
      {"array of tables", "[[a.b]]\n", 3},
      {"keys below an array of tables", "[[a]]\nb.c = 1\n[[a]]\n", 4},
      {"array", "a = [1, 2]\n", 2},
      {"empty array", "a = []\n", 2},
      {"nested arrays", "a = [[[]], [1]]\n", 4},
      {"array with a trailing comma", "a = [[1,],]\n", 3},
      {"array over lines with comments", "a = [ # [[[[\n  1, # ]\n  [2],\n]\nb = 1\n", 3},
      {"inline table", "a = {b = 1}\n", 2},
      {"empty inline table", "a = {}\n", 1},
      {"inline table with dotted keys", "a = {b.c = 1, d = {e = [1]}}\n", 4},
      {"inline tables in an array", "a = [{b = 1}, {c = [[2]]}]\n", 5},
      {"brackets in basic strings", "a = \"[[{{\"\nb = \"\\\"]]\"\n[c]\n", 1},
      {"brackets in literal strings", "a = '[[\\'\n", 1},
      {"multi-line basic string", "a = \"\"\"\n[x.y]\nb = [[\n\\\"\"\"\"\"\"\nc.d = 1\n", 2},
      {"multi-line basic string ending in quotes", "a = \"\"\"x\"\"\"\"\"\nb.c = 1\n", 2},
      {"multi-line literal string", "a = '''\n[[x]]\n''\n'''\nb = [1]\n", 2},
      {"multi-line literal string ending in quotes", "a = '''x'''''\nb.c.d = 1\n", 3},
      {"strings in arrays", "a = ['[', \"]\", '''\n]''', \"\"\"{\"\"\"]\n", 2},
      {"dates and times", "a = 1979-05-27 07:32:00Z\nb = [1979-05-27T07:32:00, 07:32:00]\n", 2},
      {"floats", "a = [1.5, -0.0, 1e10, inf, nan]\n", 2},
      {"CRLF line ends", "[a]\r\nb = [1]\r\n", 3},
      {"byte order mark before a header", "\xEF\xBB\xBF[a.b]\nc = 1\n", 3},
      {"the deepest part wins", "a.b.c = 1\n[d]\ne = 1\n", 3},
  };
  // The scan is checked before parsing, so its result is still reported when the text turns out
  // not to parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TomlNestingDepth(c.text, 1000), c.want);
    toml::table parsed;
    try {
      // A parse error means the case itself is wrong; it is recorded as a failure and the tree
      // comparison is skipped.
      parsed = toml::parse(c.text);
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << "not valid TOML: " << e.description();
      continue;
    }
    EXPECT_EQ(fuzz::treeDepth(parsed), c.want);
  }
}

// Written depth is a, b and then c, giving 3. The tree also holds the array element's table
// between "a" and "b", giving 4. This is the one known place where the scan and the oracle differ.
TEST(TomlNestingDepth, HeaderIntoAnArrayOfTablesIsCountedAsWritten) {
  // "[a.b]" lies in the last table of the array "a": one level more than written, never more than
  // twice the written depth.
  const std::string text = "[[a]]\n[a.b]\nc = 1\n";
  EXPECT_EQ(TomlNestingDepth(text, 1000), 3U);
  EXPECT_EQ(fuzz::treeDepth(toml::parse(text)), 4U);
}

// Each case nests about kLevels levels, far beyond the small bound, in one of several syntaxes,
// some of them left unterminated.
TEST(TomlNestingDepth, StopsJustPastTheBound) {
  constexpr std::size_t kLevels = 50000;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      // Built with fmt: g++ 12 at -O3 warns falsely on "literal" + std::string&&.
      {"dotted key", fmt::format("a{} = 1\n", repeated(".a", kLevels - 1))},
      {"dotted key without a value", fmt::format("a{}", repeated(".a", kLevels - 1))},
      {"table header", fmt::format("[a{}]\n", repeated(".a", kLevels - 1))},
      {"array of tables", fmt::format("[[a{}]]\n", repeated(".a", kLevels - 2))},
      {"inline tables", fmt::format("x = {}1{}\n", repeated("{a=", kLevels - 1), repeated("}", kLevels - 1))},
      {"arrays", fmt::format("x = {}{}\n", repeated("[", kLevels - 1), repeated("]", kLevels - 1))},
      {"arrays left open", fmt::format("x = {}", repeated("[", kLevels - 1))},
      {"arrays of inline tables", fmt::format("x = {}1", repeated("[{a=", kLevels / 2))},
      {"dotted keys in inline tables", fmt::format("x = {}1", repeated("{a.a.a.a=", kLevels / 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With bound 128 the result is exactly 129, one past the bound, whatever the true depth is.
    EXPECT_EQ(TomlNestingDepth(c.text, 128), 129U);
    // A bound above kLevels lets the full depth through; the exact count differs by one between
    // cases, hence the kLevels - 1 floor.
    EXPECT_GE(TomlNestingDepth(c.text, kLevels + 10), kLevels - 1);
  }
}

// Only the scan is checked here, since toml::parse would throw on every one of these texts.
TEST(TomlNestingDepth, OddTextStillCounts) {
  // Invalid documents: the parser rejects them, but only after reading what comes before the fault,
  // so the levels on the way there must have been counted.
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  } cases[] = {
      {"key without value, then a deep key", "a\nb.c.d = 1\n", 3},
      {"string left open at the line's end", "a = \"x\nb.c = 1\n", 2},
      {"multi-line string left open", "a = '''x\n[b.c.d]\n", 1},
      {"header left open", "[a.b\nc = 1\n", 3},
      {"junk after a value", "a = 1 [[[ ]]]\nb.c = 2\n", 2},
      {"stray closing brackets", "] } ]\nb = [1]\n", 2},
      {"backslash at the very end", "a = \"\\", 1},
      {"nothing after a header bracket", "[", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TomlNestingDepth(c.text, 1000), c.want);
  }
}

}  // namespace
}  // namespace kolv::config
