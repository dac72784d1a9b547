// The kolv-builder command tree: build, check and clean below a root that silences usage after errors.
#pragma once

#include <memory>

#include "common/cli/cli.hpp"

namespace kolv::builder::cmd {

void registerBuild(cli::Command& root);
void registerCheck(cli::Command& root);
void registerClean(cli::Command& root);

// Returns kolv-builder's command tree, ready to run.
std::unique_ptr<cli::Command> NewRootCommand();

// Builds the tree and runs the parser over the process arguments; returns the exit status.
int Execute(int argc, const char* const* argv);

}  // namespace kolv::builder::cmd
