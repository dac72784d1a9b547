#include "repo/cmd/root.hpp"

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "common/global/interrupt.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/random.hpp"
#include "repo/utils/cmdPrepare.hpp"

namespace kolv::repo::cmd {

cli::Handler exitingHandler(RepoHandler handler) {
  return [handler = std::move(handler)](const cli::Invocation& invocation) -> Status {
    int status = 0;
    {
      const global::TerminationSignals signals;
      status = handler(invocation);
    }
    // A signal that came after the last point that looks still ends the run as that signal would.
    if (const int signal = global::TerminationSignal(); signal != 0) status = global::SignalExitStatus(signal);
    if (status != 0) {
      std::ignore = std::fflush(stdout);  // the run has failed already; a line lost now changes no status
      std::exit(status);
    }
    return {};
  };
}

std::expected<HandlerStart, int> startHandler(const cli::Invocation& invocation, const std::string& submodule) {
  auto log = utils::CmdPrepare(invocation, submodule);
  if (!log) {
    // Nowhere else to report a failed write; the exit status still says the run failed.
    std::ignore = std::fputs((log.error().message() + "\n").c_str(), stderr);
    return std::unexpected(1);
  }
  auto cwd = kolv::utils::currentDir();
  if (!cwd) {
    log->Error(cwd.error().message());
    return std::unexpected(1);
  }
  return HandlerStart{std::move(*log), std::move(*cwd)};
}

int Execute(int argc, const char* const* argv) {
  kolv::utils::InitRandom();
  cli::Command root(cli::CommandSpec{
      .use = "kolv-repo",
      .short_ = "A kolv tool to manage your repositories",
      .long_ = "A kolv tool to manage your repositories\nIt allows you to create repositories and manage them easily.",
      .args = 0,
      .handler = nullptr,
  });
  root.AddBoolFlag("toggle", "t", "Help message for toggle", /*persistent=*/false);
  root.AddBoolFlag("verbose", "v", "Verbose mode", /*persistent=*/true);

  registerAddToRepo(root);
  registerCreateRepo(root);
  registerGenerateKey(root);
  registerSignRepo(root);
  return root.Execute(argc, argv);
}

}  // namespace kolv::repo::cmd
