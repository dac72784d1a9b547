#include "builder/buildsteps/scriptStages.hpp"

#include <string>
#include <string_view>

#include "common/logger/logger.hpp"
#include "common/package/recipeKeys.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::buildsteps {

namespace {

Status runScriptStage(const BuildContext& context, std::string_view submodule, std::string_view key,
                      utils::Network network) {
  const logger::Logger log = logger::NewLogger("builder", std::string(submodule));
  const Settings& settings = context.settings;

  // An absent key skips the stage; a key set to "" is present.
  if (!settings.buildConfig->IsSet(key)) return {};
  // Joined, not resolved: "/x.sh" still lies in the package directory, while ".." may leave it.
  const std::string program = kolv::utils::joinPath({settings.pkgPath, settings.buildConfig->GetString(key)});
  const utils::Process process = settings.execEnv.Command(program);
  if (Status ran = context.sandbox ? utils::RunSandboxed(process, *context.sandbox, network) : process.Run(); !ran) {
    log.VerboseError(ran.error().message());
    return ran;
  }
  return {};
}

}  // namespace

// Only download reaches the network in the sandbox: what it fetched is all the build may use.
Status Stage1Download(const BuildContext& context) {
  return runScriptStage(context, "buildsteps.Stage1Download", package::kRecipeSourceScript, utils::Network::Shared);
}
Status Stage2Prepare(const BuildContext& context) {
  return runScriptStage(context, "buildsteps.Stage2Prepare", package::kRecipePrepareScript, utils::Network::None);
}
Status Stage3Build(const BuildContext& context) {
  return runScriptStage(context, "buildsteps.Stage3Build", package::kRecipeBuildScript, utils::Network::None);
}
Status Stage4Install(const BuildContext& context) {
  return runScriptStage(context, "buildsteps.Stage4Install", package::kRecipeInstallScript, utils::Network::None);
}

}  // namespace kolv::builder::buildsteps
