/*
 * Reads a package recipe into a config::Store, searching only the given directory under the recipe
 * name.
 */
#include "builder/utils/pkgConfig.hpp"

#include "common/package/recipeKeys.hpp"

namespace kolv::builder::utils {

Result<std::shared_ptr<config::Store>> PkgBuildConfigLoad(const std::string& dir) {
  auto recipe = std::make_shared<config::Store>();
  // A failed read returns its error, and the new store is dropped.
  TRY(PkgBuildConfigRead(*recipe, dir));
  return recipe;
}

Status PkgBuildConfigRead(config::Store& recipe, const std::string& dir) {
  recipe.SetConfigName(std::string(package::kRecipeName));
  recipe.AddConfigPath(dir);
  return recipe.ReadInConfig();
}

}  // namespace kolv::builder::utils
