/*
 * Prepares and finishes every command handler. CmdPrepare sets the verbose switch, makes the
 * command's logger and installs the loaded configuration process-wide. startHandler adds the
 * working directory and turns any failure into exit status 1. exitingHandler wraps a
 * status-returning handler and can record termination signals while it runs. After the handler
 * returns, a recorded signal replaces the status, and any non-zero status flushes standard output
 * and exits the process.
 */
#include "common/cli/handler.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

#include "common/config/config.hpp"
#include "common/global/global.hpp"
#include "common/global/interrupt.hpp"
#include "common/utils/fs.hpp"

namespace kolv::cli {

Result<logger::Logger> CmdPrepare(const Invocation& invocation, const std::string& program,
                                  const std::string& submodule) {
  ASSIGN_OR_RETURN(const bool verbose, invocation.GetBool("verbose"));
  // Set first, so the logging done while loading the configuration below already sees the switch.
  global::SetGlobals(verbose);
  logger::Logger log = logger::NewLogger(program, submodule);

  auto store = config::GetConfigManager();
  if (!store) {
    logger::NewLogger(program, "utils.CmdPrepare").VerboseError(store.error().message());
    return fail(std::move(store).error());
  }
  global::SetConfig(std::move(*store));
  return log;
}

std::expected<HandlerStart, int> startHandler(const Invocation& invocation, const std::string& program,
                                              const std::string& submodule) {
  auto log = CmdPrepare(invocation, program, submodule);
  if (!log) {
    // No logger may exist yet to carry the line, so it goes out bare.
    std::ignore = std::fputs((log.error().message() + "\n").c_str(), stderr);
    return std::unexpected(1);
  }
  auto cwd = kolv::utils::currentDir();
  // reportFailure logs the ERROR line through the logger just made and supplies status 1.
  if (!cwd) return std::unexpected(reportFailure(*log, cwd.error()));
  return HandlerStart{std::move(*log), std::move(*cwd)};
}

int reportFailure(const logger::Logger& log, const Error& error) {
  log.Error(error.message());
  return 1;
}

Handler exitingHandler(ExitStatusHandler handler, OnSignal onSignal) {
  return [handler = std::move(handler), onSignal](const Invocation& invocation) -> Status {
    int status = 0;
    {
      // The optional confines the TerminationSignals object to the handler's call; with Die none
      // is ever made.
      std::optional<global::TerminationSignals> signals;
      if (onSignal == OnSignal::Unwind) signals.emplace();
      status = handler(invocation);
    }
    // A signal that came after the last point that looks still ends the run as that signal would.
    if (onSignal == OnSignal::Unwind) {
      // Following the header's rule of 128 plus the signal number, SIGTERM (15) gives status 143
      // even when the handler returned 0.
      if (const int signal = global::TerminationSignal(); signal != 0) status = global::SignalExitStatus(signal);
    }
    if (status != 0) {
      std::ignore = std::fflush(stdout);
      // std::exit skips destructors of automatic objects, which is why the handler's scope has
      // already closed by this point.
      std::exit(status);
    }
    return {};
  };
}

}  // namespace kolv::cli
