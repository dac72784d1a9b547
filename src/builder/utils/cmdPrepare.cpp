/*
 * Sets the globals from --verbose, makes the command logger and loads the configuration into the
 * globals; a failed load is logged verbosely under utils.CmdPrepare and returned as the error.
 */
#include "builder/utils/cmdPrepare.hpp"

#include "common/config/config.hpp"
#include "common/global/global.hpp"

namespace kolv::builder::utils {

Result<logger::Logger> CmdPrepare(const cli::Invocation& invocation, const std::string& submodule) {
  ASSIGN_OR_RETURN(const bool verbose, invocation.GetBool("verbose"));
  global::SetGlobals(verbose);
  logger::Logger log = logger::NewLogger("builder", submodule);

  auto store = config::GetConfigManager();
  if (!store) {
    logger::NewLogger("builder", "utils.CmdPrepare").VerboseError(store.error().message());
    return fail(std::move(store).error());
  }
  global::SetConfig(std::move(*store));
  return log;
}

}  // namespace kolv::builder::utils
