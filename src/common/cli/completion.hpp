// Shell completion scripts generated from the command tree: each script walks the words typed so far
// to find the command being completed, then offers that command's subcommands, flags or argument words.
#pragma once

#include <string>
#include <string_view>

#include "common/cli/cli.hpp"
#include "common/global/error.hpp"

namespace kolv::cli {

// Returns the completion script of the program whose root is `root` for "bash", "zsh" or "fish".
Result<std::string> completionScript(const Command& root, std::string_view shell);

}  // namespace kolv::cli
