// The first step of every kolv-repo command: verbose switch, command logger, system configuration.
#pragma once

#include <string>

#include "common/cli/cli.hpp"
#include "common/global/error.hpp"
#include "common/logger/logger.hpp"

namespace kolv::repo::utils {

// Sets the verbose switch from --verbose, makes the command's Logger ("repo", `submodule`) and
// loads the system configuration, keeping it for the rest of the process.
Result<logger::Logger> CmdPrepare(const cli::Invocation& invocation, const std::string& submodule);

}  // namespace kolv::repo::utils
