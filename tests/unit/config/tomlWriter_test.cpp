/*
 * Checks the TOML writer. tomlText writes a Table with keys sorted and plain entries placed before
 * sub-table sections. Each sub-table gets its own dotted header, with a blank line between
 * sections. tomlString and tomlKey choose single-quoted literal text when they can and escaped
 * double-quoted text when they must. A round trip through Store shows the output reads back as the
 * same Table.
 */
#include "common/config/tomlWriter.hpp"

#include <gtest/gtest.h>

#include "common/config/config.hpp"
#include "support/tempdir.hpp"

namespace kolv::config {
namespace {

// Keys come out sorted, so [dependencies] precedes [package] and glibc precedes zlib. Every
// string, including version numbers, is written as a single-quoted literal.
TEST(TomlText, ManifestOfTheExampleRecipe) {
  const Table manifest{
      {"package", Table{{"name", "hello"},
                        {"description", "Prints a friendly greeting"},
                        {"version", "2.12"},
                        {"subversion", "1"},
                        {"authors", Array{"First Author", "Second Author"}},
                        {"packagers", Array{"First Packager"}},
                        {"arch", "x86_64"}}},
      {"dependencies", Table{{"zlib", ">=1.3"}, {"glibc", ">=2.35"}}},
  };
  EXPECT_EQ(tomlText(manifest),
            "[dependencies]\n"
            "glibc = '>=2.35'\n"
            "zlib = '>=1.3'\n"
            "\n"
            "[package]\n"
            "arch = 'x86_64'\n"
            "authors = ['First Author', 'Second Author']\n"
            "description = 'Prints a friendly greeting'\n"
            "name = 'hello'\n"
            "packagers = ['First Packager']\n"
            "subversion = '1'\n"
            "version = '2.12'\n");
}

// "a" is written directly under [dependencies] before the sub-tables b and c, each of which gets a
// dotted header. An empty table still gets its header, and an empty array is written as [].
TEST(TomlText, SubTablesFollowPlainEntries) {
  const Table t{{"dependencies", Table{{"b", Table{{"x", "1"}}}, {"a", "2"}, {"c", Table{}}}},
                {"empty", Table{}},
                {"package", Table{{"authors", Array{}}}}};
  EXPECT_EQ(tomlText(t),
            "[dependencies]\n"
            "a = '2'\n"
            "\n"
            "[dependencies.b]\n"
            "x = '1'\n"
            "\n"
            "[dependencies.c]\n"
            "\n"
            "[empty]\n"
            "\n"
            "[package]\n"
            "authors = []\n");
}

TEST(TomlText, StringsAndKeys) {
  struct Case {
    std::string_view in, want;
  } strings[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", R"("it's")"},
      {"tab\there", "'tab\there'"},
      {"a\"b\\c", R"('a"b\c')"},
      {"it's \"q\" \\ \t\n\r\b\f", R"("it's \"q\" \\ \t\n\r\b\f")"},
      {std::string_view("nul\0\x1f\x7f", 6), R"("nul\u0000\u001F\u007F")"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tomlString(c.in), c.want);
  }
  struct KeyCase {
    std::string_view in, want;
  } keys[] = {
      {"glibc", "glibc"},
      {"lib-foo_2", "lib-foo_2"},
      {"", "''"},
      {"foo.bar", "'foo.bar'"},
      {"a b", "'a b'"},
      {"it's", R"("it's")"},
      {"x\ny", R"("x\ny")"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tomlKey(c.in), c.want);
  }
}

TEST(TomlText, OtherValuesStayValidToml) {
  const Table t{{"n", 2}, {"f", 1.5}, {"g", 2.0}, {"b", true}, {"mixed", Array{1, "x", Array{false}}}};
  const std::string text = tomlText(t);
  // 2.0 keeps its ".0", so it reads back as a float rather than the integer 2.
  EXPECT_EQ(text, "b = true\nf = 1.5\ng = 2.0\nmixed = [1, 'x', [false]]\nn = 2\n");
  // The text reads back as the same table, also for dates and times, which are kept as text.
  const Table dates{
      {"d", DateTime{"1979-05-27"}}, {"odt", DateTime{"1979-05-27T00:32:00.5-07:00"}}, {"tm", DateTime{"07:32:00"}}};
  for (const Table& table : {t, dates}) {
    // A fresh directory for each table, so the two files never mix.
    const testing::TempDir dir;
    testing::writeFile(dir / "t.toml", tomlText(table));
    Store store;
    store.SetConfigFile(dir / "t.toml");
    const Status read = store.ReadInConfig();
    ASSERT_TRUE(read) << read.error().message();
    // The read-back settings must equal the written Table exactly, including value types.
    EXPECT_EQ(store.AllSettings(), table) << tomlText(table);
  }
}

}  // namespace
}  // namespace kolv::config
