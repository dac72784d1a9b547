// clean: removes a package directory's workspace (work and wrap), under the workspace's mark so that
// a clean that is killed halfway leaves the rest to the next build, and never pulls the workspace
// from under a running build.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "builder/cmd/root.hpp"
#include "builder/utils/cleanup.hpp"
#include "builder/utils/dir.hpp"
#include "builder/utils/workspaceMark.hpp"
#include "common/cli/handler.hpp"
#include "common/package/recipeKeys.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::cmd {

namespace {

int clean(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "builder", "clean");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  log.VerboseInfo(fmt::format("Current working directory: {}", start->cwd));
  const std::string pkgPath = kolv::utils::ResolvePath(start->cwd, invocation.args().at(0));

  // Only a recipe that is certainly absent stops the command; any other outcome goes on.
  struct stat st {};
  const std::string recipe = kolv::utils::joinPath({pkgPath, package::kRecipeFile});
  if (::stat(recipe.c_str(), &st) != 0 && errno == ENOENT) {
    log.Error(fmt::format("{} file not found", package::kRecipeFile));
    return 1;
  }

  log.Info("Cleaning up build directory");
  // With nothing to remove, a package directory nobody may write stays untouched.
  if (!utils::WorkspaceDirsPresent(pkgPath).empty() || ::lstat(utils::FileWorkspaceMark(pkgPath).c_str(), &st) == 0) {
    ASSIGN_OR_EXIT(log, utils::WorkspaceMark mark, utils::WorkspaceMark::Take(pkgPath));
    TRY_OR_EXIT(log, utils::Cleanup(pkgPath));
    TRY_OR_EXIT(log, mark.Clear());
  }
  log.Info("Done!");
  return 0;
}

}  // namespace

void registerClean(cli::Command& root) {
  root.AddCommand(cli::CommandSpec{
      .use = "clean [path]",
      .short_ = "Clean up the build directory",
      .long_ = "Clean up the build directory",
      .args = 1,
      // A termination signal ends clean at once: the mark it leaves has the next build finish the job.
      .handler = cli::exitingHandler(clean, cli::OnSignal::Die),
  });
}

}  // namespace kolv::builder::cmd
