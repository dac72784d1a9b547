// What list prints for index rows, hostile values included: the text form keeps one line and eight
// fields per package, and the JSON form parses back (with a parser of its own) to the values stored.
#include "repo/utils/listing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kolv::repo::utils {
namespace {

IndexedPackage indexed(std::string file, std::string name, std::string version,
                       std::vector<std::pair<std::string, std::string>> dependencies = {}) {
  IndexedPackage p;
  p.file = std::move(file);
  p.row.package = database::RepoModelPkgs{.ID = 1,
                                          .Name = std::move(name),
                                          .Version = std::move(version),
                                          .Subversion = "1",
                                          .Arch = "x86_64",
                                          .Sha256 = std::string(64, 'a'),
                                          .Size = 1234};
  for (auto& [dep, constraint] : dependencies) {
    p.row.dependencies.push_back({.Name = std::move(dep), .VersionConstraint = std::move(constraint)});
  }
  return p;
}

TEST(FormatPackageLines, OneLineOfEightFieldsPerPackage) {
  const std::string sha(64, 'a');
  struct Case {
    std::string name;
    IndexedPackage package;
    std::string want;
  } cases[] = {
      {"no dependencies", indexed("foo-1.0-1.x86_64.kolv.tar.gz", "foo", "1.0"),
       "foo-1.0-1.x86_64.kolv.tar.gz\tfoo\t1.0\t1\tx86_64\t1234\t" + sha + "\t-\n"},
      {"dependencies with and without a constraint",
       indexed("foo-1.0-1.x86_64.kolv.tar.gz", "foo", "1.0", {{"bash", ""}, {"zlib", ">= 1.3"}}),
       "foo-1.0-1.x86_64.kolv.tar.gz\tfoo\t1.0\t1\tx86_64\t1234\t" + sha + "\tbash, zlib (>= 1.3)\n"},
      {"tab, line feed and backslash in values",
       indexed("a\tb-1\n2-1.x86_64.kolv.tar.gz", "a\tb", "1\n2", {{"c\\d", "\r"}}),
       "a\\tb-1\\n2-1.x86_64.kolv.tar.gz\ta\\tb\t1\\n2\t1\tx86_64\t1234\t" + sha + "\tc\\\\d (\\r)\n"},
      {"bytes that are not UTF-8", indexed("\xff.kolv.tar.gz", "\xff", "\xc3"),
       "\\xff.kolv.tar.gz\t\\xff\t\\xc3\t1\tx86_64\t1234\t" + sha + "\t-\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatPackageLines({c.package}), c.want);
  }
  EXPECT_EQ(FormatPackageLines({}), "");
}

TEST(FormatPackageJson, PrettyArrayThatParsesBackToTheValues) {
  EXPECT_EQ(FormatPackageJson({}), "[]\n");
  EXPECT_EQ(FormatPackageJson({indexed("f-1-1.x86_64.kolv.tar.gz", "f", "1", {{"z", ">=1"}, {"b", ""}})}),
            "[\n"
            "  {\n"
            "    \"file\": \"f-1-1.x86_64.kolv.tar.gz\",\n"
            "    \"name\": \"f\",\n"
            "    \"version\": \"1\",\n"
            "    \"subversion\": \"1\",\n"
            "    \"arch\": \"x86_64\",\n"
            "    \"size\": 1234,\n"
            "    \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "    \"dependencies\": {\n"
                "      \"z\": \">=1\",\n"
                "      \"b\": \"\"\n"
                "    }\n"
                "  }\n"
                "]\n");

  const std::vector<IndexedPackage> packages = {
      indexed("a\tb-1\n2-1.x86_64.kolv.tar.gz", "a\tb", "1\n2\"", {{"c\\d", "\x01"}}),
      indexed("\xff-1-1.x86_64.kolv.tar.gz", "\xff", "caf\xc3\xa9"),
      // Rows that a bare U+FFFD replacement, or one object member per name, would show as one.
      indexed("\xfe-1-1.x86_64.kolv.tar.gz", "\xfe", "1", {{"z", ">=1"}, {"z", ">=2"}, {"y", "1"}, {"z", "<3"}}),
  };
  const std::string text = FormatPackageJson(packages);
  ASSERT_TRUE(text.ends_with("}\n]\n"));
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  ASSERT_EQ(parsed.size(), 3U);
  EXPECT_EQ(parsed[0]["file"], "a\tb-1\n2-1.x86_64.kolv.tar.gz");
  EXPECT_EQ(parsed[0]["name"], "a\tb");
  EXPECT_EQ(parsed[0]["version"], "1\n2\"");
  EXPECT_EQ(parsed[0]["size"], 1234);
  EXPECT_EQ(parsed[0]["dependencies"], nlohmann::json({{"c\\d", "\x01"}}));
  // A value that is not UTF-8 is escaped as the text lines escape it; valid UTF-8 stays as it is.
  EXPECT_EQ(parsed[1]["file"], "\\xff-1-1.x86_64.kolv.tar.gz");
  EXPECT_EQ(parsed[1]["name"], "\\xff");
  EXPECT_EQ(parsed[1]["version"], "caf\xc3\xa9");
  EXPECT_EQ(parsed[1]["dependencies"], nlohmann::json::object());
  EXPECT_EQ(parsed[2]["name"], "\\xfe");
  // Every dependency row is kept: a name given twice maps to its constraints in row order.
  EXPECT_EQ(parsed[2]["dependencies"], nlohmann::json::parse(R"({"z":[">=1",">=2","<3"],"y":"1"})"));
}

}  // namespace
}  // namespace kolv::repo::utils
