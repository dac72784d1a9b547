#include "common/package/manifest.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/config/config.hpp"
#include "support/tempdir.hpp"

namespace kolv::package {
namespace {

using kolv::testing::TempDir;

// Reads `text` as a recipe file, as the builder does.
config::Store recipeFrom(const std::string& text) {
  TempDir dir;
  kolv::testing::writeFile(dir / "KOLVBUILD.toml", text);
  config::Store recipe;
  recipe.SetConfigFile(dir / "KOLVBUILD.toml");
  const Status read = recipe.ReadInConfig();
  EXPECT_TRUE(read) << read.error().message();
  return recipe;
}

TEST(ManifestText, HoldsThePackageFieldsAndRunTimeDependencies) {
  const config::Store recipe = recipeFrom(
      "[Package]\nName = 'hello'\nversion = 2.5\nauthors = 'Ann  Bob'\npackagers = ['Cy']\n"
      "[dependencies]\nzlib = '>=1.3'\n'a.b' = '1'\n[dependencies.build]\ngcc = '>=12'\n");
  const auto text = ManifestText(recipe, "aarch64");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_FALSE(ManifestTextProblem(recipe, "aarch64"));
  EXPECT_EQ(*text,
            "[dependencies]\nzlib = '>=1.3'\n\n[package]\narch = 'aarch64'\nauthors = ['Ann', 'Bob']\n"
            "description = ''\nname = 'hello'\npackagers = ['Cy']\nsubversion = ''\nversion = '2.5'\n");
}

TEST(ManifestText, RefusesWhatTheRepositoryWouldNotRead) {
  // Each recipe is within the reader's bounds; the manifest made from it is not.
  std::string words;
  for (int i = 0; i < 300000; ++i) words += "a ";
  // Every header steps into the last table of the array above it, so the tree is twice as deep as
  // the headers say, and the writer puts arrays of tables inline, as deep as the tree.
  std::string headers, path = "dependencies";
  for (int i = 0; i < 64; ++i) {
    path += ".x";
    headers += "[[" + path + "]]\n";
  }
  const std::string longDescription = "[package]\ndescription = '" + std::string(200000, 'd') + "'\n";
  struct Case {
    const char* name;
    std::string recipe;
    std::string error;
    std::string key;  // the one ManifestTextProblem names
  } cases[] = {
      {"authors as 300000 words", "[package]\nauthors = '" + words + "'\n",
       "manifest larger than 1048576 bytes, more than a repository reads", "package.authors"},
      {"dependencies nested through arrays of tables", headers,
       "manifest nested deeper than 128 levels, more than a repository reads", "dependencies"},
      {"deep dependencies beside a longer description", longDescription + headers,
       "manifest nested deeper than 128 levels, more than a repository reads", "dependencies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Store recipe = recipeFrom(c.recipe);
    const auto text = ManifestText(recipe, "x86_64");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.error);
    const std::optional<ManifestProblem> problem = ManifestTextProblem(recipe, "x86_64");
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->key, c.key);
    EXPECT_EQ(problem->error.message(), c.error);
  }
}

TEST(ReadManifest, ReadsTheFileAtTheTopAndRefusesOneFarTooLarge) {
  TempDir dir;
  const std::string path = dir / "KOLVPACKAGE.toml";
  const Result<std::shared_ptr<config::Store>> missing = ReadManifest(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + path + ": No such file or directory");

  // Refused by its size alone: the store's own bound would name the file another way.
  const std::string large = "[package]\nname = 'hello'\n" + std::string(1 << 20, '#');
  kolv::testing::writeFile(path, large);
  const Result<std::shared_ptr<config::Store>> refused = ReadManifest(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "manifest " + path + " is " + std::to_string(large.size()) +
                                           " bytes, more than the 1048576 a manifest may have");

  kolv::testing::writeFile(path, "[Package]\nName = 'hello'\n");
  const Result<std::shared_ptr<config::Store>> read = ReadManifest(dir.path());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ((*read)->GetString("package.name"), "hello");
  EXPECT_EQ((*read)->ConfigFileUsed(), path);
}

}  // namespace
}  // namespace kolv::package
