/*
 * Builds the workspace paths by joining fixed names onto the package directory, so "/p/pkg" gives
 * "/p/pkg/work/install" and "/p/pkg/.kolv-workspace-unfinished"; the returned paths are only
 * built, not checked on disk.
 */
#include "builder/utils/dir.hpp"

#include "common/utils/path.hpp"

namespace kolv::builder::utils {

std::string DirWork(std::string_view pkgPath) { return kolv::utils::joinPath({pkgPath, "work"}); }

std::string DirWorkInstall(std::string_view pkgPath) { return kolv::utils::joinPath({pkgPath, "work", "install"}); }

std::string DirWrap(std::string_view pkgPath) { return kolv::utils::joinPath({pkgPath, "wrap"}); }

std::string DirWrapInstall(std::string_view pkgPath) { return kolv::utils::joinPath({pkgPath, "wrap", "install"}); }

std::string FileWorkspaceMark(std::string_view pkgPath) {
  return kolv::utils::joinPath({pkgPath, ".kolv-workspace-unfinished"});
}

}  // namespace kolv::builder::utils
