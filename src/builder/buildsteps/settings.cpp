/*
 * Keeps one process-wide set of stage settings: SetSettings builds and stores it, SetSandbox adds
 * a sandbox to it, and CurrentSettings hands it out.
 */
#include "builder/buildsteps/settings.hpp"

#include <optional>
#include <utility>

#include "common/arch/arch.hpp"
#include "common/package/recipeKeys.hpp"

namespace kolv::builder::buildsteps {

namespace {
// Written by SetSettings before any stage runs, read by the stages; one thread of control.
std::optional<Settings> current;
}  // namespace

void SetSettings(std::string workingDir, std::string target, std::string pkgPath,
                 std::shared_ptr<const config::Store> recipe, std::string outputDir, bool workspaceRemoved) {
  Settings settings;
  settings.pkgArch = arch::Normalize(target);
  // Comes before the moves below because it copies `pkgPath` and reads the recipe, and it moves
  // `target` only after Normalize has read it.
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
  // A second call replaces the stored settings, and with them any sandbox set before.
  current = std::move(settings);
}

void SetSandbox(utils::Sandbox sandbox) {
  // Before SetSettings, the sandbox is dropped without a word.
  if (current) current->sandbox = std::move(sandbox);
}

// The pointer refers to the stored settings, so a later SetSettings changes what it shows.
const Settings* CurrentSettings() { return current ? &*current : nullptr; }

}  // namespace kolv::builder::buildsteps
