// The kolv-repo command tree. Each command's source file registers itself on the root; handlers end
// the process themselves, so they report failures as log lines and an exit status, never to the parser.
#pragma once

#include <functional>

#include "common/cli/cli.hpp"

namespace kolv::repo::cmd {

// A handler's result is the process's exit status.
using RepoHandler = std::function<int(const cli::Invocation&)>;

// Wraps a handler so that a non-zero status ends the process at once, after the handler's own
// objects (temporary directories, open files) have been cleaned up.
cli::Handler exitingHandler(RepoHandler handler);

// Prints the message of a failed CmdPrepare as a bare line on standard error and returns 1.
int prepareFailed(const Error& error);

void registerAddToRepo(cli::Command& root);
void registerCreateRepo(cli::Command& root);
void registerGenerateKey(cli::Command& root);
void registerSignRepo(cli::Command& root);

// Builds the tree and runs the parser over the process arguments; returns the exit status.
int Execute(int argc, const char* const* argv);

}  // namespace kolv::repo::cmd
