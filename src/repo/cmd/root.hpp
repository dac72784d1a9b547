// The kolv-repo command tree. Each command's source file registers itself on the root; handlers end
// the process themselves, so they report failures as log lines and an exit status, never to the parser.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "common/cli/cli.hpp"
#include "common/logger/logger.hpp"

namespace kolv::repo::cmd {

// A handler's result is the process's exit status.
using RepoHandler = std::function<int(const cli::Invocation&)>;

// Wraps a handler so that a non-zero status ends the process at once, after the handler's own
// objects (temporary directories, open files) have been cleaned up. While the handler runs, SIGTERM,
// SIGINT and SIGHUP make it unwind instead of killing it; the status is then 128 + the signal number.
cli::Handler exitingHandler(RepoHandler handler);

// What every handler starts from: its logger and the working directory its arguments resolve against.
struct HandlerStart {
  logger::Logger log;
  std::string cwd;
};

// Runs CmdPrepare and finds the working directory. On failure it has reported the error (CmdPrepare's
// as a bare line on standard error, the working directory's as an ERROR line) and gives the exit status.
std::expected<HandlerStart, int> startHandler(const cli::Invocation& invocation, const std::string& submodule);

void registerAddToRepo(cli::Command& root);
void registerCreateRepo(cli::Command& root);
void registerGenerateKey(cli::Command& root);
void registerSignRepo(cli::Command& root);

// Builds the tree and runs the parser over the process arguments; returns the exit status.
int Execute(int argc, const char* const* argv);

}  // namespace kolv::repo::cmd
