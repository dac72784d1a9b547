/*
 * Tests how a package identity is read from a manifest store and how the manifest is checked.
 * ReadIdentity turns the four package keys into text, and FileName builds the package file name
 * from them. ManifestProblems lists every problem with the key it belongs to, and CheckManifest
 * returns only the first of them as a Status.
 */
#include "common/package/identity.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace kolv::package {
namespace {

using kolv::testing::TempDir;
using kolv::testing::writeFile;

// Starts from a valid identity with all four package keys set, then applies `changes`, so each
// case states only what differs; a change may overwrite one of the four keys.
config::Store manifestOf(const std::function<void(config::Store&)>& changes) {
  config::Store manifest;
  manifest.Set("package.name", "hello");
  manifest.Set("package.version", "1.0");
  manifest.Set("package.subversion", "1");
  manifest.Set("package.arch", "x86_64");
  changes(manifest);
  return manifest;
}

TEST(PackageIdentity, ReadAsTextAndNamesItsFile) {
  // Keys ignore case and a number gives its text, as every other reader of the manifest sees them.
  config::Store manifest;
  // Mixed-case key, still read as package.name.
  manifest.Set("Package.Name", "hello");
  // A number, read back as the text "2.5".
  manifest.Set("package.version", 2.5);
  manifest.Set("package.arch", "aarch64");
  const PackageIdentity id = ReadIdentity(manifest);
  EXPECT_EQ(id.name, "hello");
  EXPECT_EQ(id.version, "2.5");
  // Subversion was never set, so it reads as empty and the file name gets "2.5-.aarch64".
  EXPECT_EQ(id.subversion, "");
  EXPECT_EQ(id.arch, "aarch64");
  EXPECT_EQ(id.FileName(), "hello-2.5-.aarch64.kolv.tar.gz");
}

TEST(CheckManifest, RefusesWhatWouldBreakAFileNameOrTheIndex) {
  struct Case {
    const char* name;
    std::function<void(config::Store&)> changes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain", [](config::Store&) {}, ""},
      {"text constraints, build-time table of anything",
       [](config::Store& m) {
         m.Set("dependencies.zlib", ">=1.3");
         // A table, even of numbers and empty tables, is accepted under dependencies.build, while
         // other dependencies must be text, as the later cases show.
         m.Set("dependencies.build", config::Table{{"gcc", 12}, {"make", config::Table{}}});
       },
       ""},
      {"slash in the name", [](config::Store& m) { m.Set("package.name", "a/b"); },
       R"(manifest value package.name = "a/b" must not contain "/" or NUL)"},
      {"NUL in the version", [](config::Store& m) { m.Set("package.version", std::string("1\0x", 3)); },
       R"(manifest value package.version = "1\x00x" must not contain "/" or NUL)"},
      {"slash in the subversion", [](config::Store& m) { m.Set("package.subversion", "/"); },
       R"(manifest value package.subversion = "/" must not contain "/" or NUL)"},
      {"slash in the architecture", [](config::Store& m) { m.Set("package.arch", "../x"); },
       R"(manifest value package.arch = "../x" must not contain "/" or NUL)"},
      {"no name", [](config::Store& m) { m.Set("package.name", ""); },
       "manifest value package.name is empty: a package needs a name"},
      {"empty version and subversion",
       [](config::Store& m) {
         m.Set("package.version", "");
         m.Set("package.subversion", "");
       },
       ""},
      {"control character in the version", [](config::Store& m) { m.Set("package.version", "1\x1b[2J"); },
       R"(manifest value package.version = "1\x1b[2J" must not contain a control character)"},
      {"line feed in the name", [](config::Store& m) { m.Set("package.name", "a\nb"); },
       R"(manifest value package.name = "a\nb" must not contain a control character)"},
      {"dependency that is a number", [](config::Store& m) { m.Set("dependencies.zlib", 3); },
       R"(dependency "zlib" must have a version constraint as text)"},
      {"dependency that is a list", [](config::Store& m) { m.Set("dependencies.extra", config::Array{">=1"}); },
       R"(dependency "extra" must have a version constraint as text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Store manifest = manifestOf(c.changes);
    const Status checked = CheckManifest(ReadIdentity(manifest), manifest);
    // An empty error means the manifest must be accepted; the message is printed only if it is
    // refused.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// Of two keys that differ only in case the store keeps one, so a manifest read from a file names both
// to be refused, before the rules on the values the store kept.
TEST(CheckManifest, RefusesKeysThatDifferOnlyInCase) {
  TempDir dir;
  // [dependencies] holds zlib and Zlib, and a second table [Dependencies] clashes with
  // [dependencies].
  writeFile(dir / "KOLVPACKAGE.toml",
            "[package]\nname = 'a/b'\nversion = '1'\nsubversion = '1'\narch = 'x86_64'\n"
            "[dependencies]\nzlib = '>=1.3'\nZlib = 3\n[Dependencies]\ncurl = '1'\n");
  config::Store manifest;
  manifest.SetConfigFile(dir / "KOLVPACKAGE.toml");
  ASSERT_TRUE(manifest.ReadInConfig());
  std::vector<std::string> got;
  // Every problem is collected: the case clashes come first, then the value rule broken by
  // package.name = 'a/b'.
  for (const ManifestProblem& problem : ManifestProblems(ReadIdentity(manifest), manifest)) {
    got.push_back(problem.key + ": " + problem.error.message());
  }
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "Dependencies: manifest keys Dependencies and dependencies differ only in case",
                       "dependencies.Zlib: manifest keys dependencies.Zlib and dependencies.zlib differ only in case",
                       R"(package.name: manifest value package.name = "a/b" must not contain "/" or NUL)"));
  // CheckManifest stops at the first problem, the clash between the two table names.
  const Status checked = CheckManifest(ReadIdentity(manifest), manifest);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "manifest keys Dependencies and dependencies differ only in case");
}

}  // namespace
}  // namespace kolv::package
