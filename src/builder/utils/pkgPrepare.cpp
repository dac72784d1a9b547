/*
 * Creates the four build workspace directories of a package, logging and returning the first
 * failure.
 */
#include "builder/utils/pkgPrepare.hpp"

#include "builder/utils/dir.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/fs.hpp"

namespace kolv::builder::utils {

Status PkgPrepare(const std::string& pkgPath) {
  const logger::Logger log = logger::NewLogger("builder", "PkgPrepare");
  log.VerboseInfo("Preparing package");
  // Each mkdirAll also makes missing parents; a failure ends the loop, and the directories already
  // made stay.
  for (const std::string& dir :
       {DirWork(pkgPath), DirWorkInstall(pkgPath), DirWrap(pkgPath), DirWrapInstall(pkgPath)}) {
    if (Status made = kolv::utils::mkdirAll(dir, 0755); !made) {
      log.VerboseError(made.error().message());
      return made;
    }
  }
  return {};
}

}  // namespace kolv::builder::utils
