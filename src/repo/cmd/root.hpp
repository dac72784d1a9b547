// The kolv-repo command tree. Each command's source file registers itself on the root; handlers end
// the process themselves, so they report failures as log lines and an exit status, never to the parser.
#pragma once

#include <memory>

#include "common/cli/cli.hpp"

namespace kolv::repo::cmd {

void registerAddToRepo(cli::Command& root);
void registerCreateRepo(cli::Command& root);
void registerGenerateKey(cli::Command& root);
void registerList(cli::Command& root);
void registerRemoveFromRepo(cli::Command& root);
void registerSignRepo(cli::Command& root);
void registerVerify(cli::Command& root);

// Returns kolv-repo's command tree, ready to run.
std::unique_ptr<cli::Command> NewRootCommand();

// Builds the tree and runs the parser over the process arguments; returns the exit status.
int Execute(int argc, const char* const* argv);

}  // namespace kolv::repo::cmd
