// Removal of the build workspace: after a build, by `clean`, and before a build that finds the
// workspace of one that never finished. A workspace that stays would be packed by the next build,
// so a failure here is an error of the command.
#pragma once

#include <string>
#include <vector>

#include "common/global/error.hpp"

namespace kolv::builder::utils {

// Removes DirWork and DirWrap of `pkgPath` with everything below them; missing ones are fine.
// Directories this process owns are made writable on the way, so read-only trees a stage left go
// too. Both are tried; the first failure is returned ("unlink <path>: Permission denied").
Status Cleanup(const std::string& pkgPath);

// Returns DirWork and DirWrap of `pkgPath` that are there, as anything, in this order.
std::vector<std::string> WorkspaceDirsPresent(const std::string& pkgPath);

}  // namespace kolv::builder::utils
