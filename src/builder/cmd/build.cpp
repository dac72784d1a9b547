// build: the build driver. Settles target and output directory, marks and prepares the workspace,
// runs the five stages in order and removes the workspace afterwards unless --no-clean was given. A
// termination signal stops the running stage and unwinds through the same clean-up.
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "builder/buildsteps/buildContext.hpp"
#include "builder/buildsteps/scriptStages.hpp"
#include "builder/buildsteps/stage9Wrap.hpp"
#include "builder/cmd/root.hpp"
#include "builder/utils/cleanup.hpp"
#include "builder/utils/findings.hpp"
#include "builder/utils/pkgConfig.hpp"
#include "builder/utils/pkgPrepare.hpp"
#include "builder/utils/recipeCheck.hpp"
#include "builder/utils/sandbox.hpp"
#include "builder/utils/workspaceMark.hpp"
#include "common/arch/arch.hpp"
#include "common/cli/handler.hpp"
#include "common/global/global.hpp"
#include "common/global/interrupt.hpp"
#include "common/package/buildTar.hpp"
#include "common/tarUtils/packOptions.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::cmd {

namespace {

struct Stage {
  const char* banner;
  const char* context;
  Status (*run)(const buildsteps::BuildContext&);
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

// Removes the workspace a build that never finished left, naming it in a warning.
Status removeUnfinishedWorkspace(const logger::Logger& log, const std::string& pkgPath) {
  const std::vector<std::string> dirs = utils::WorkspaceDirsPresent(pkgPath);
  if (dirs.empty()) return {};
  std::string names = dirs.front();
  for (std::size_t i = 1; i < dirs.size(); ++i) names += " and " + dirs[i];
  log.Warning(fmt::format("removing {}, left by a build that did not finish", names));
  return utils::Cleanup(pkgPath);
}

// Removes the temporary package files that killed builds left in the output directory.
Status removeAbandonedPackageFiles(const logger::Logger& log, const std::string& outputDir) {
  ASSIGN_OR_RETURN(const std::vector<std::string> removed, package::RemoveAbandonedPackageFiles(outputDir));
  for (const std::string& path : removed)
    log.Warning(fmt::format("removed {}, left by a build that did not finish", path));
  return {};
}

Status build(const cli::Invocation& invocation) {
  ASSIGN_OR_RETURN(const logger::Logger log, cli::CmdPrepare(invocation, "builder", "build"));
  // Read before anything runs: a refused value must not wait for the wrap stage.
  ASSIGN_OR_RETURN(const tarutils::PackOptions packOptions, tarutils::PackOptionsFromEnvironment());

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

  ASSIGN_OR_RETURN(const std::string output, invocation.GetString("output"));
  const std::string outputDir = output.empty() ? cwd : kolv::utils::ResolvePath(cwd, output);
  ASSIGN_OR_RETURN(const bool noClean, invocation.GetBool("no-clean"));

  log.Info("- Preparing -");
  ASSIGN_OR_RETURN(utils::WorkspaceMark mark, utils::WorkspaceMark::Take(pkgPath));
  // On failure the mark stays, and the next build tries again before it begins.
  if (mark.LeftOver()) TRY(removeUnfinishedWorkspace(log, pkgPath));

  bool cleanUp = false;
  const Status built = [&]() -> Status {
    TRY(removeAbandonedPackageFiles(log, outputDir));
    if (sandboxed) TRY(utils::CheckWorkspaceDirs(pkgPath));
    TRY(utils::PkgPrepare(pkgPath));
    buildsteps::BuildContext context{
        .settings = buildsteps::MakeSettings(cwd, target, pkgPath, recipe, outputDir, !noClean),
        .sandbox = std::nullopt,
        .pack = packOptions,
    };
    cleanUp = !noClean;
    if (sandboxed) {
      ASSIGN_OR_RETURN(utils::Sandbox sandbox, utils::OpenSandbox(pkgPath));
      log.VerboseInfo(fmt::format("Stages run in a sandbox made by {}", sandbox.bwrap));
      context.sandbox = std::move(sandbox);
    }
    for (const Stage& stage : kStages) {
      TRY(global::CheckInterrupted());
      log.Info(stage.banner);
      TRY_WRAP(stage.run(context), stage.context);
    }
    return {};
  }();

  if (cleanUp) {
    if (Status cleaned = utils::Cleanup(pkgPath); !cleaned) {
      // The mark stays: what is left must not reach the next build's package.
      Error error = std::move(cleaned).error().wrap("clean-up");
      if (built) return fail(std::move(error));
      log.Error(error.message());
      return built;
    }
  }
  // Whatever the outcome, the workspace is now gone or kept on purpose.
  if (Status cleared = mark.Clear(); !cleared) {
    if (built) return cleared;
    log.Error(cleared.error().message());
  }
  TRY(built);
  log.Info("Done!");
  return {};
}

// The handler: a failure ends the run with its "Error:" line and status 1, a termination signal with
// 128 + its number once the run has unwound.
int buildCommand(const cli::Invocation& invocation) {
  if (Status built = build(invocation); !built) {
    std::ignore = std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", built.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

void registerBuild(cli::Command& root) {
  cli::Command& command = root.AddCommand(cli::CommandSpec{
      .use = "build [path]",
      .short_ = "Build a package",
      .long_ = "Build a package using a KOLVBUILD.toml file.",
      .args = 1,
      .handler = cli::exitingHandler(buildCommand, cli::OnSignal::Unwind),
  });
  command.AddBoolFlag("no-clean", "", "Don't clean up after building");
  command.AddBoolFlag("check", "", "Check the recipe first and stop on an error");
  command.AddStringFlag("target", "t", "Target to build for");
  command.AddStringFlag("output", "o", "Output directory for the package");
  command.AddBoolFlag("sandbox", "",
                      "Run the stage scripts in a bwrap sandbox (default: builder.sandbox in the config)");
}

}  // namespace kolv::builder::cmd
