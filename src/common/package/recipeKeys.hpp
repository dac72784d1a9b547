// Every key of a recipe, KOLVBUILD.toml, that the builder reads, with the kind of value it takes.
// The readers (the stages, the manifest writer) name their keys through these constants and the
// recipe check walks the same list, so what is read and what is checked cannot drift apart. It lives
// beside the manifest because the manifest writer reads the recipe too.
#pragma once

#include <string_view>

namespace kolv::package {

// The name the recipe is searched under in a package directory, and the file name to give it.
inline constexpr std::string_view kRecipeName = "KOLVBUILD";
inline constexpr std::string_view kRecipeFile = "KOLVBUILD.toml";

inline constexpr std::string_view kRecipePackageName = "package.name";
inline constexpr std::string_view kRecipePackageVersion = "package.version";
inline constexpr std::string_view kRecipePackageSubversion = "package.subversion";
inline constexpr std::string_view kRecipePackageDescription = "package.description";
inline constexpr std::string_view kRecipePackageAuthors = "package.authors";
inline constexpr std::string_view kRecipePackagePackagers = "package.packagers";
inline constexpr std::string_view kRecipeDependencies = "dependencies";
// Build-time dependencies: the entry of the dependencies table that kBuildDependencies names.
inline constexpr std::string_view kRecipeBuildDependencies = "dependencies.build";
inline constexpr std::string_view kRecipeSourceScript = "source.script";
inline constexpr std::string_view kRecipePrepareScript = "prepare.script";
inline constexpr std::string_view kRecipeBuildScript = "build.script";
inline constexpr std::string_view kRecipeInstallScript = "install.script";

// What a key holds.
enum class RecipeType {
  Text,         // a text; a number, boolean or date is taken in its text form
  Script,       // a text naming a stage script, a program inside the package directory
  TextList,     // a list of texts, or one text split at white space
  Table,        // a table holding the keys listed below it
  Constraints,  // a table of package name = version constraint (a text), plus the keys listed below it
};

struct RecipeKey {
  std::string_view key;  // dotted, lower case
  RecipeType type;
  std::string_view meaning;
  // Another name people give this key, such as the stage a script table is named after elsewhere.
  std::string_view alias = {};
};

// Every table and key the builder reads, each table before the keys below it.
inline constexpr RecipeKey kRecipeKeys[] = {
    {"package", RecipeType::Table, "the package's identity and description"},
    {kRecipePackageName, RecipeType::Text, "package name"},
    {kRecipePackageVersion, RecipeType::Text, "upstream version"},
    {kRecipePackageSubversion, RecipeType::Text, "revision of the package of that version"},
    {kRecipePackageDescription, RecipeType::Text, "one-line description"},
    {kRecipePackageAuthors, RecipeType::TextList, "authors of the software"},
    {kRecipePackagePackagers, RecipeType::TextList, "people who made the package"},
    {kRecipeDependencies, RecipeType::Constraints, "run-time dependencies"},
    {kRecipeBuildDependencies, RecipeType::Constraints, "build-time dependencies"},
    {"source", RecipeType::Table, "download stage", "download"},
    {kRecipeSourceScript, RecipeType::Script, "download script"},
    {"prepare", RecipeType::Table, "prepare stage"},
    {kRecipePrepareScript, RecipeType::Script, "prepare script"},
    {"build", RecipeType::Table, "build stage"},
    {kRecipeBuildScript, RecipeType::Script, "build script"},
    {"install", RecipeType::Table, "install stage"},
    {kRecipeInstallScript, RecipeType::Script, "install script"},
};

}  // namespace kolv::package
