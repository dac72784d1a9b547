/*
 * Fixes by expected output the text quoting forms: double-quoted text, the same escaping without
 * quotes, escaping that leaves existing escapes alone, and single-quoted runes. It also fixes how
 * file modes render as permission strings.
 */
#include "common/utils/quote.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kolv::utils {
namespace {

TEST(Quote, Texts) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"cut\xc3", R"("cut\xc3")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Without surrounding quotes, a double quote is left as it is. Backslashes, tabs, CR, LF and
// U+2028 are escaped, so the field stays on one line.
TEST(Quote, EscapedFieldsStayOnOneLineAndOneField) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"plain-1.0_x86", "plain-1.0_x86"},
      {"a\"b", "a\"b"},  // no quotes around it, so none to escape
      {"back\\slash", R"(back\\slash)"},
      {"tab\there\nnl\rcr", R"(tab\there\nnl\rcr)"},
      {std::string_view("nul\0x", 5), R"(nul\x00x)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", R"(bad\xff)"},
      {"line\xe2\x80\xa8sep", R"(line\u2028sep)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escape(c.in), c.want);
  }
}

// A message that already quoted its values stays as it is; a raw value in it comes to one line.
TEST(Quote, EscapingTheUnprintableOnlyKeepsEscapesAndPutsRawValuesOnOneLine) {
  // Backslashes are not doubled here, so text that already holds escapes passes through unchanged.
  // Raw control characters and invalid bytes are still escaped.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"(absolute symlink target "/a\nb" rejected)", R"(absolute symlink target "/a\nb" rejected)"},
      {"open /tmp/a\nb\tc\r: No such file", R"(open /tmp/a\nb\tc\r: No such file)"},
      {std::string_view("nul\0x", 5), R"(nul\x00x)"},
      {"caf\xc3\xa9 bad\xff line\xe2\x80\xa8sep", "caf\xc3\xa9 bad\\xff line\\u2028sep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escapeUnprintable(c.in), c.want);
  }
}

// Single quotes and backslashes are escaped but double quotes are not. U+FFFD prints raw, while
// U+200B is escaped.
TEST(Quote, Runes) {
  struct Case {
    char32_t in;
    std::string_view want;
  } cases[] = {
      {U'/', "'/'"},           {U' ', "' '"},  {U'\t', R"('\t')"}, {U'\n', R"('\n')"},   {0x01, R"('\x01')"},
      {U'\'', R"('\'')"},      {U'"', "'\"'"}, {U'\\', R"('\\')"}, {U'é', "'\xc3\xa9'"}, {0xFFFD, "'\xef\xbf\xbd'"},
      {0x200B, R"('\u200b')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteRune(c.in), c.want);
  }
}

// Mode bits with no type bits render as a regular file. A character device gets "Dc", the setuid
// bit shows as a leading "u", and the sticky bit adds a "t", so some results are eleven characters
// long.
TEST(Quote, ModeStrings) {
  struct Case {
    std::uint32_t mode;
    std::string_view want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFREG | 0600, "-rw-------"}, {0640, "-rw-r-----"},
      {S_IFDIR | 0755, "drwxr-xr-x"},   {S_IFLNK | 0777, "Lrwxrwxrwx"}, {S_IFIFO, "p---------"},
      {S_IFBLK, "D---------"},          {S_IFCHR, "Dc---------"},       {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(modeString(c.mode), c.want);
  }
}

}  // namespace
}  // namespace kolv::utils
