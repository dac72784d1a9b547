/*
 * Builds the stage settings from the driver's values; the recipe's package name and version are
 * read here and copied into the script environment.
 */
#include "builder/buildsteps/buildContext.hpp"

#include <utility>

#include "common/arch/arch.hpp"
#include "common/package/recipeKeys.hpp"

namespace kolv::builder::buildsteps {

Settings MakeSettings(std::string workingDir, std::string target, std::string pkgPath,
                      std::shared_ptr<const config::Store> recipe, std::string outputDir, bool workspaceRemoved) {
  Settings settings;
  // Normalize reads `target` before the environment below moves it away.
  settings.pkgArch = arch::Normalize(target);
  // Built before `pkgPath` and `recipe` are moved into their fields: `pkgPath` is copied here and
  // the recipe is read through.
  settings.execEnv = utils::ExecEnv{
      .Pwd = std::move(workingDir),
      .PkgPath = pkgPath,
      .Target = std::move(target),
      .PackageName = recipe->GetString(package::kRecipePackageName),
      .PackageVersion = recipe->GetString(package::kRecipePackageVersion),
  };
  settings.pkgPath = std::move(pkgPath);
  settings.buildConfig = std::move(recipe);
  settings.outputDir = std::move(outputDir);
  settings.workspaceRemoved = workspaceRemoved;
  return settings;
}

}  // namespace kolv::builder::buildsteps
