#include "builder/utils/cleanup.hpp"

#include "builder/utils/dir.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/fs.hpp"

namespace kolv::builder::utils {

void Cleanup(const std::string& pkgPath) {
  const logger::Logger log = logger::NewLogger("builder", "utils.Cleanup");
  if (Status removed = kolv::utils::removeAll(DirWork(pkgPath)); !removed) {
    log.VerboseError(removed.error().message());
    return;
  }
  if (Status removed = kolv::utils::removeAll(DirWrap(pkgPath)); !removed) {
    log.VerboseError(removed.error().message());
  }
}

}  // namespace kolv::builder::utils
