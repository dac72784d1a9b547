#include "builder/utils/cleanup.hpp"

#include <sys/stat.h>

#include "builder/utils/dir.hpp"
#include "common/utils/fs.hpp"

namespace kolv::builder::utils {

Status Cleanup(const std::string& pkgPath) {
  Status first;
  for (const std::string& dir : {DirWork(pkgPath), DirWrap(pkgPath)}) {
    // wrap goes even when work stays: a wrap tree left beside a fresh build would be merged into it.
    if (Status removed = kolv::utils::removeAllForce(dir); !removed && first) first = std::move(removed);
  }
  return first;
}

std::vector<std::string> WorkspaceDirsPresent(const std::string& pkgPath) {
  std::vector<std::string> present;
  for (std::string dir : {DirWork(pkgPath), DirWrap(pkgPath)}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) present.push_back(std::move(dir));
  }
  return present;
}

}  // namespace kolv::builder::utils
