// The texts the command layer shows people: a command's help, the usage part of it that follows a
// command-line error, and the message for a command that does not exist.
#pragma once

#include <string>

#include "common/cli/cli.hpp"

namespace kolv::cli {

// Returns the command's long description followed by its usage text; on a root with a version, its
// version line comes first.
std::string helpText(const Command& command);

// Returns the usage line, the subcommands, the command's flags and, marked as global, the persistent
// flags it inherits.
std::string usageText(const Command& command);

// Returns "unknown command \"<word>\" for \"<path of parent>\"", both quoted with escapes.
std::string unknownCommandMessage(const std::string& word, const Command& parent);

// Returns "Run '<path> --help' for usage.".
std::string runHelpLine(const Command& command);

}  // namespace kolv::cli
