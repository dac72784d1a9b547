#include "builder/buildsteps/manifest.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "common/config/tomlDepth.hpp"
#include "common/config/tomlWriter.hpp"

namespace kolv::builder::buildsteps {

namespace {

config::Array textArray(const std::vector<std::string>& texts) { return config::Array(texts.begin(), texts.end()); }

// The recipe's run-time dependencies: its dependencies table without the build-time "build" entry.
// Names with a dot are left out: in a dotted key the dot separates tables, so such a name could not
// be read back as one dependency.
config::Table runtimeDependencies(const config::Store& recipe) {
  config::Table dependencies = recipe.GetTable("dependencies");
  std::erase_if(dependencies,
                [](const auto& entry) { return entry.first == "build" || entry.first.find('.') != std::string::npos; });
  return dependencies;
}

}  // namespace

Result<std::string> ManifestText(const config::Store& recipe, const std::string& arch) {
  config::Store manifest;
  manifest.Set("package.name", recipe.GetString("package.name"));
  manifest.Set("package.description", recipe.GetString("package.description"));
  manifest.Set("package.version", recipe.GetString("package.version"));
  manifest.Set("package.subversion", recipe.GetString("package.subversion"));
  manifest.Set("package.authors", textArray(recipe.GetStringSlice("package.authors")));
  manifest.Set("package.packagers", textArray(recipe.GetStringSlice("package.packagers")));
  manifest.Set("package.arch", arch);
  if (config::Table dependencies = runtimeDependencies(recipe); !dependencies.empty()) {
    manifest.Set("dependencies", std::move(dependencies));
  }
  std::string text = config::tomlText(manifest.AllSettings());
  // Both can happen with a recipe inside the bounds: the words of a text become quoted list items, and
  // arrays of tables are written inline, as deep as the tree, which may be twice the recipe's count.
  if (text.size() > config::kMaxTomlBytes) {
    return failf("manifest larger than {} bytes, more than a repository reads", config::kMaxTomlBytes);
  }
  if (config::TomlNestingDepth(text, config::kMaxTomlDepth) > config::kMaxTomlDepth) {
    return failf("manifest nested deeper than {} levels, more than a repository reads", config::kMaxTomlDepth);
  }
  return text;
}

}  // namespace kolv::builder::buildsteps
