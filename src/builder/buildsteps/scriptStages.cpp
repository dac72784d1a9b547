#include "builder/buildsteps/scriptStages.hpp"

#include <string>
#include <string_view>

#include "builder/buildsteps/settings.hpp"
#include "common/logger/logger.hpp"
#include "common/package/recipeKeys.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::buildsteps {

namespace {

Status runScriptStage(std::string_view submodule, std::string_view key) {
  const logger::Logger log = logger::NewLogger("builder", std::string(submodule));
  const Settings* settings = CurrentSettings();
  if (settings == nullptr) return failf("{}: stage settings are not set", submodule);

  // An absent key skips the stage; a key set to "" is present.
  if (!settings->buildConfig->IsSet(key)) return {};
  // Joined, not resolved: "/x.sh" still lies in the package directory, while ".." may leave it.
  const std::string program = kolv::utils::joinPath({settings->pkgPath, settings->buildConfig->GetString(key)});
  if (Status ran = settings->execEnv.Command(program).Run(); !ran) {
    log.VerboseError(ran.error().message());
    return ran;
  }
  return {};
}

}  // namespace

Status Stage1Download() { return runScriptStage("buildsteps.Stage1Download", package::kRecipeSourceScript); }
Status Stage2Prepare() { return runScriptStage("buildsteps.Stage2Prepare", package::kRecipePrepareScript); }
Status Stage3Build() { return runScriptStage("buildsteps.Stage3Build", package::kRecipeBuildScript); }
Status Stage4Install() { return runScriptStage("buildsteps.Stage4Install", package::kRecipeInstallScript); }

}  // namespace kolv::builder::buildsteps
