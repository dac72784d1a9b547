// clean: removes a package directory's workspace (work and wrap).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include <fmt/core.h>

#include "builder/cmd/root.hpp"
#include "builder/utils/cleanup.hpp"
#include "builder/utils/cmdPrepare.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::cmd {

namespace {

// Returns the exit status; the handler below ends the process with it.
int clean(const cli::Invocation& invocation) {
  auto log = utils::CmdPrepare(invocation, "clean");
  if (!log) {
    // Nowhere else to report a failed write; the exit status still says the run failed.
    std::ignore = std::fputs((log.error().message() + "\n").c_str(), stderr);
    return 1;
  }
  auto cwd = kolv::utils::currentDir();
  if (!cwd) {
    log->Error(cwd.error().message());
    return 1;
  }
  log->VerboseInfo(fmt::format("Current working directory: {}", *cwd));
  const std::string pkgPath = kolv::utils::ResolvePath(*cwd, invocation.args().at(0));

  // Only a recipe that is certainly absent stops the command; any other outcome goes on.
  struct stat st {};
  const std::string recipe = kolv::utils::joinPath({pkgPath, "KOLVBUILD.toml"});
  if (::stat(recipe.c_str(), &st) != 0 && errno == ENOENT) {
    log->Error("KOLVBUILD.toml file not found");
    return 1;
  }

  log->Info("Cleaning up build directory");
  utils::Cleanup(pkgPath);
  log->Info("Done!");
  return 0;
}

}  // namespace

void registerClean(cli::Command& root) {
  root.AddCommand(cli::CommandSpec{
      .use = "clean [path]",
      .short_ = "Clean up the build directory",
      .long_ = "Clean up the build directory",
      .args = 1,
      .handler = [](const cli::Invocation& invocation) -> Status {
        if (const int status = clean(invocation); status != 0) std::exit(status);
        return {};
      },
  });
}

}  // namespace kolv::builder::cmd
