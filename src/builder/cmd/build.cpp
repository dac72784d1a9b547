// build: the build driver. Settles target and output directory, prepares the workspace, runs the
// five stages in order and removes the workspace afterwards unless --no-clean was given.
#include <cstdio>
#include <optional>
#include <tuple>

#include <fmt/core.h>

#include "builder/buildsteps/scriptStages.hpp"
#include "builder/buildsteps/settings.hpp"
#include "builder/buildsteps/stage9Wrap.hpp"
#include "builder/cmd/root.hpp"
#include "builder/utils/cleanup.hpp"
#include "builder/utils/findings.hpp"
#include "builder/utils/pkgConfig.hpp"
#include "builder/utils/pkgPrepare.hpp"
#include "builder/utils/recipeCheck.hpp"
#include "builder/utils/sandbox.hpp"
#include "common/arch/arch.hpp"
#include "common/cli/handler.hpp"
#include "common/global/global.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::cmd {

namespace {

// Removes the workspace when the build driver returns, whichever way it returns.
class CleanupGuard {
 public:
  explicit CleanupGuard(std::string pkgPath) : pkgPath_(std::move(pkgPath)) {}
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() { utils::Cleanup(pkgPath_); }

 private:
  std::string pkgPath_;
};

struct Stage {
  const char* banner;
  const char* context;
  Status (*run)();
};

constexpr Stage kStages[] = {
    {"- Running: Download -", "download", buildsteps::Stage1Download},
    {"- Running: Prepare -", "prepare", buildsteps::Stage2Prepare},
    {"- Running: Build -", "build", buildsteps::Stage3Build},
    {"- Running: Install -", "install", buildsteps::Stage4Install},
    {"- Running: Wrap -", "wrap", buildsteps::Stage9Wrap},
};

// Prints findings as check prints them; an error stops the build before it starts.
Status stopOnErrors(const std::vector<utils::Finding>& findings) {
  fmt::print("{}", utils::FormatFindingLines(findings));
  // The stage scripts write to the same descriptor, past this buffer.
  std::ignore = std::fflush(stdout);
  if (const std::size_t errors = utils::CountFindings(findings).errors; errors > 0) {
    return failf("recipe check found {} error(s)", errors);
  }
  return {};
}

Status checkFirst(const std::string& pkgPath, const config::Store& recipe, std::string_view arch) {
  return stopOnErrors(utils::CheckLoadedRecipe(pkgPath, recipe, arch));
}

Status build(const cli::Invocation& invocation) {
  ASSIGN_OR_RETURN(const logger::Logger log, cli::CmdPrepare(invocation, "builder", "build"));

  ASSIGN_OR_RETURN(const std::string cwd, kolv::utils::currentDir());
  log.VerboseInfo(fmt::format("Current working directory: {}", cwd));
  const std::string pkgPath = kolv::utils::ResolvePath(cwd, invocation.args().at(0));
  log.VerboseInfo(fmt::format("Package directory: {}", pkgPath));

  ASSIGN_OR_RETURN(auto recipe, utils::PkgBuildConfigLoad(pkgPath));

  ASSIGN_OR_RETURN(std::string target, invocation.GetString("target"));
  const bool targetGiven = !target.empty();
  if (!targetGiven) target = arch::Current() + "-linux-gnu";
  // The check judges the manifest the wrap stage will write, which names the target's architecture.
  ASSIGN_OR_RETURN(const bool check, invocation.GetBool("check"));
  if (check) {
    TRY(checkFirst(pkgPath, *recipe, arch::Normalize(target)));
  } else {
    // Without a name no package file can be named: refused whether or not the whole check is asked for.
    TRY(stopOnErrors(utils::PackageNameFindings(*recipe)));
  }
  if (!targetGiven) log.Info("No target specified, defaulting to " + target);
  if (!arch::IsKnown(target)) {
    log.Warning("target architecture " + arch::Normalize(target) + " is not one kolv recognises");
  }

  ASSIGN_OR_RETURN(const bool sandboxFlag, invocation.GetBool("sandbox"));
  ASSIGN_OR_RETURN(const bool sandboxed,
                   utils::SandboxWanted(*global::Config(),
                                        invocation.IsGiven("sandbox") ? std::optional(sandboxFlag) : std::nullopt));

  log.Info("- Preparing -");
  if (sandboxed) TRY(utils::CheckWorkspaceDirs(pkgPath));
  TRY(utils::PkgPrepare(pkgPath));

  ASSIGN_OR_RETURN(const std::string output, invocation.GetString("output"));
  const std::string outputDir = output.empty() ? cwd : kolv::utils::ResolvePath(cwd, output);
  ASSIGN_OR_RETURN(const bool noClean, invocation.GetBool("no-clean"));
  buildsteps::SetSettings(cwd, target, pkgPath, recipe, outputDir, !noClean);

  std::optional<CleanupGuard> cleanup;
  if (!noClean) cleanup.emplace(pkgPath);
  if (sandboxed) {
    ASSIGN_OR_RETURN(utils::Sandbox sandbox, utils::OpenSandbox(pkgPath));
    log.VerboseInfo(fmt::format("Stages run in a sandbox made by {}", sandbox.bwrap));
    buildsteps::SetSandbox(std::move(sandbox));
  }

  for (const Stage& stage : kStages) {
    log.Info(stage.banner);
    TRY_WRAP(stage.run(), stage.context);
  }
  log.Info("Done!");
  return {};
}

}  // namespace

void registerBuild(cli::Command& root) {
  cli::Command& command = root.AddCommand(cli::CommandSpec{
      .use = "build [path]",
      .short_ = "Build a package",
      .long_ = "Build a package using a KOLVBUILD.toml file.",
      .args = 1,
      .handler = build,
  });
  command.AddBoolFlag("no-clean", "", "Don't clean up after building");
  command.AddBoolFlag("check", "", "Check the recipe first and stop on an error");
  command.AddStringFlag("target", "t", "Target to build for");
  command.AddStringFlag("output", "o", "Output directory for the package");
  command.AddBoolFlag("sandbox", "",
                      "Run the stage scripts in a bwrap sandbox (default: builder.sandbox in the config)");
}

}  // namespace kolv::builder::cmd
