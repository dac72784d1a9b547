// clean: removes a package directory's workspace (work and wrap).
#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "builder/cmd/root.hpp"
#include "builder/utils/cleanup.hpp"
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
  utils::Cleanup(pkgPath);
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
      // Termination signals keep their default effect in the builder.
      .handler = cli::exitingHandler(clean, cli::OnSignal::Die),
  });
}

}  // namespace kolv::builder::cmd
