// What the command handlers of both programs share: the start every handler makes (verbose switch,
// logger, configuration, working directory), the one way a failed step becomes the command's ERROR
// line and exit status, and the wrapper that ends the process with that status.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "common/cli/cli.hpp"
#include "common/global/error.hpp"
#include "common/logger/logger.hpp"

namespace kolv::cli {

// Sets the verbose switch from --verbose, makes the command's Logger ([`program`] [`submodule`]) and
// loads the system configuration, keeping it for the rest of the process. A configuration that cannot
// be loaded is also logged, as a verbose ERROR line of [`program`] [utils.CmdPrepare].
Result<logger::Logger> CmdPrepare(const Invocation& invocation, const std::string& program,
                                  const std::string& submodule);

// What every handler starts from: its logger and the working directory its arguments resolve against.
struct HandlerStart {
  logger::Logger log;
  std::string cwd;
};

// Runs CmdPrepare and finds the working directory. On failure it has reported the error (CmdPrepare's
// as a bare line on standard error, the working directory's as an ERROR line) and gives the exit status.
std::expected<HandlerStart, int> startHandler(const Invocation& invocation, const std::string& program,
                                              const std::string& submodule);

// Logs `error` as the command's ERROR line and returns the exit status of a failed command, 1.
int reportFailure(const logger::Logger& log, const Error& error);

// A handler whose result is the process's exit status.
using ExitStatusHandler = std::function<int(const Invocation&)>;

// How a handler meets SIGTERM, SIGINT and SIGHUP.
enum class OnSignal {
  Die,     // the dispositions stay as they are: the process ends at once
  Unwind,  // the signal is only recorded, the handler unwinds and the status is 128 + the signal number
};

// Wraps a handler so that a non-zero status ends the process at once, after the handler's own
// objects (temporary directories, open files) have been cleaned up.
Handler exitingHandler(ExitStatusHandler handler, OnSignal onSignal);

}  // namespace kolv::cli

// In a handler that returns an exit status: when `expr` (a Result, or a variable holding one) failed,
// logs its error through `log` and returns 1.
#define TRY_OR_EXIT(log, expr)                                           \
  do {                                                                   \
    const auto& kolvExitResult_ = (expr);                                \
    if (!kolvExitResult_) {                                              \
      return ::kolv::cli::reportFailure((log), kolvExitResult_.error()); \
    }                                                                    \
  } while (false)

// In a handler that returns an exit status: declares `decl` from the value of `expr`, or logs its error
// through `log` and returns 1.
#define ASSIGN_OR_EXIT(log, decl, expr) ASSIGN_OR_EXIT_IMPL(KOLV_CONCAT(kolvExitAssign_, __LINE__), log, decl, expr)
#define ASSIGN_OR_EXIT_IMPL(tmp, log, decl, expr)          \
  auto tmp = (expr);                                       \
  if (!tmp) {                                              \
    return ::kolv::cli::reportFailure((log), tmp.error()); \
  }                                                        \
  decl = std::move(*tmp)
