// The first step of both kolv-builder commands: verbose switch, command logger, system configuration.
#pragma once

#include <string>

#include "common/cli/cli.hpp"
#include "common/global/error.hpp"
#include "common/logger/logger.hpp"

namespace kolv::builder::utils {

// Sets the verbose switch from --verbose, makes the command's Logger ("builder", `submodule`) and
// loads the system configuration, keeping it for the rest of the process.
Result<logger::Logger> CmdPrepare(const cli::Invocation& invocation, const std::string& submodule);

}  // namespace kolv::builder::utils
