#include "builder/buildsteps/scriptStages.hpp"

#include <string>
#include <string_view>

#include "builder/buildsteps/settings.hpp"
#include "common/logger/logger.hpp"
#include "common/package/recipeKeys.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::buildsteps {

namespace {

Status runScriptStage(std::string_view submodule, std::string_view key, utils::Network network) {
  const logger::Logger log = logger::NewLogger("builder", std::string(submodule));
  const Settings* settings = CurrentSettings();
  if (settings == nullptr) return failf("{}: stage settings are not set", submodule);

  // An absent key skips the stage; a key set to "" is present.
  if (!settings->buildConfig->IsSet(key)) return {};
  // Joined, not resolved: "/x.sh" still lies in the package directory, while ".." may leave it.
  const std::string program = kolv::utils::joinPath({settings->pkgPath, settings->buildConfig->GetString(key)});
  const utils::Process process = settings->execEnv.Command(program);
  if (Status ran = settings->sandbox ? utils::RunSandboxed(process, *settings->sandbox, network) : process.Run();
      !ran) {
    log.VerboseError(ran.error().message());
    return ran;
  }
  return {};
}

}  // namespace

// Only download reaches the network in the sandbox: what it fetched is all the build may use.
Status Stage1Download() {
  return runScriptStage("buildsteps.Stage1Download", package::kRecipeSourceScript, utils::Network::Shared);
}
Status Stage2Prepare() {
  return runScriptStage("buildsteps.Stage2Prepare", package::kRecipePrepareScript, utils::Network::None);
}
Status Stage3Build() {
  return runScriptStage("buildsteps.Stage3Build", package::kRecipeBuildScript, utils::Network::None);
}
Status Stage4Install() {
  return runScriptStage("buildsteps.Stage4Install", package::kRecipeInstallScript, utils::Network::None);
}

}  // namespace kolv::builder::buildsteps
