#include "common/package/manifest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/config/tomlDepth.hpp"
#include "common/config/tomlWriter.hpp"
#include "common/package/recipeKeys.hpp"
#include "common/utils/path.hpp"

namespace kolv::package {

namespace {

// A manifest is a few hundred bytes; anything far larger is hostile and is not read into memory.
constexpr off_t kMaxManifestBytes = 1 << 20;

config::Array textArray(const std::vector<std::string>& texts) { return config::Array(texts.begin(), texts.end()); }

// The recipe's run-time dependencies: its dependencies table without the build-time entry. Names
// with a dot are left out: in a dotted key the dot separates tables, so such a name could not be read
// back as one dependency.
config::Table runtimeDependencies(const config::Store& recipe) {
  config::Table dependencies = recipe.GetTable(kRecipeDependencies);
  std::erase_if(dependencies, [](const auto& entry) {
    return entry.first == kBuildDependencies || entry.first.find('.') != std::string::npos;
  });
  return dependencies;
}

// The manifest's tree for a package built from `recipe` for `arch`.
config::Table manifestTree(const config::Store& recipe, const std::string& arch) {
  config::Store manifest;
  manifest.Set("package.name", recipe.GetString(kRecipePackageName));
  manifest.Set("package.description", recipe.GetString(kRecipePackageDescription));
  manifest.Set("package.version", recipe.GetString(kRecipePackageVersion));
  manifest.Set("package.subversion", recipe.GetString(kRecipePackageSubversion));
  manifest.Set("package.authors", textArray(recipe.GetStringSlice(kRecipePackageAuthors)));
  manifest.Set("package.packagers", textArray(recipe.GetStringSlice(kRecipePackagePackagers)));
  manifest.Set("package.arch", arch);
  if (config::Table dependencies = runtimeDependencies(recipe); !dependencies.empty()) {
    manifest.Set("dependencies", std::move(dependencies));
  }
  return manifest.AllSettings();
}

// Refuses a manifest text a repository would not read. Both can happen with a recipe inside the
// bounds: the words of a text become quoted list items, and arrays of tables are written inline, as
// deep as the tree, which may be twice the recipe's count.
Status judgeText(std::string_view text) {
  if (text.size() > config::kMaxTomlBytes) {
    return failf("manifest larger than {} bytes, more than a repository reads", config::kMaxTomlBytes);
  }
  if (config::TomlNestingDepth(text, config::kMaxTomlDepth) > config::kMaxTomlDepth) {
    return failf("manifest nested deeper than {} levels, more than a repository reads", config::kMaxTomlDepth);
  }
  return {};
}

}  // namespace

Result<std::string> ManifestText(const config::Store& recipe, const std::string& arch) {
  std::string text = config::tomlText(manifestTree(recipe, arch));
  TRY(judgeText(text));
  return text;
}

std::optional<ManifestProblem> ManifestTextProblem(const config::Store& recipe, const std::string& arch) {
  const config::Table tree = manifestTree(recipe, arch);
  Status judged = judgeText(config::tomlText(tree));
  if (judged) return std::nullopt;
  // Each value is written alone: the one nested too deeply by itself is named, else the largest.
  std::string largestKey;
  std::size_t largest = 0;
  const auto tooDeep = [&](const std::string& key, const std::string& leaf, const config::Value& value) {
    const std::string written = config::tomlText(config::Table{{leaf, value}});
    if (written.size() > largest) {
      largest = written.size();
      largestKey = key;
    }
    return config::TomlNestingDepth(written, config::kMaxTomlDepth) > config::kMaxTomlDepth;
  };
  for (const auto& [name, value] : tree) {
    const config::Table* package = name == "package" ? value.get<config::Table>() : nullptr;
    if (package == nullptr) {
      if (tooDeep(name, name, value)) return ManifestProblem{name, std::move(judged).error()};
      continue;
    }
    for (const auto& [leaf, field] : *package) {
      const std::string key = fmt::format("{}.{}", name, leaf);
      if (tooDeep(key, leaf, field)) return ManifestProblem{key, std::move(judged).error()};
    }
  }
  return ManifestProblem{largestKey, std::move(judged).error()};
}

Result<std::shared_ptr<config::Store>> ReadManifest(const std::string& dir) {
  const std::string path = utils::joinPath({dir, kManifestFile});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failSystem("stat", path, errno);
  if (S_ISREG(st.st_mode) && st.st_size > kMaxManifestBytes) {
    return failf("manifest {} is {} bytes, more than the {} a manifest may have", path, st.st_size, kMaxManifestBytes);
  }
  auto manifest = std::make_shared<config::Store>();
  manifest->SetConfigFile(path);
  TRY(manifest->ReadInConfig());
  return manifest;
}

}  // namespace kolv::package
