#include "common/config/tomlWriter.hpp"

#include <gtest/gtest.h>

namespace kolv::config {
namespace {

TEST(TomlText, ManifestOfTheExampleRecipe) {
  toml::table manifest{
      {"package", toml::table{{"name", "hello"},
                              {"description", "Prints a friendly greeting"},
                              {"version", "2.12"},
                              {"subversion", "1"},
                              {"authors", toml::array{"First Author", "Second Author"}},
                              {"packagers", toml::array{"First Packager"}},
                              {"arch", "x86_64"}}},
      {"dependencies", toml::table{{"zlib", ">=1.3"}, {"glibc", ">=2.35"}}},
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

TEST(TomlText, SubTablesFollowPlainEntries) {
  toml::table t{{"dependencies", toml::table{{"b", toml::table{{"x", "1"}}}, {"a", "2"}, {"c", toml::table{}}}},
                {"empty", toml::table{}},
                {"package", toml::table{{"authors", toml::array{}}}}};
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
  toml::table t{{"n", 2}, {"f", 1.5}, {"g", 2.0}, {"b", true}, {"mixed", toml::array{1, "x", toml::array{false}}}};
  const std::string text = tomlText(t);
  EXPECT_EQ(text, "b = true\nf = 1.5\ng = 2.0\nmixed = [1, 'x', [false]]\nn = 2\n");
  // The text reads back as the same table.
  EXPECT_EQ(toml::parse(text), t);
}

}  // namespace
}  // namespace kolv::config
