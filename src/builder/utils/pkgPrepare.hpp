// Creation of the build workspace. Whatever an earlier build left in it stays: a build run with
// --no-clean is meant to be continued.
#pragma once

#include <string>

#include "common/global/error.hpp"

namespace kolv::builder::utils {

// Creates DirWork, DirWorkInstall, DirWrap and DirWrapInstall of `pkgPath` in this order, each with
// every missing parent (0755 before the umask). Stops at the first failure and returns it; the
// directories made before it stay.
Status PkgPrepare(const std::string& pkgPath);

}  // namespace kolv::builder::utils
