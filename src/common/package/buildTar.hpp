// Packing a tree into a package file.
#pragma once

#include <string>

#include "common/global/error.hpp"

namespace kolv::package {

// Packs `sourceDir` into the file `fileName` inside `outputDir`, creating the output directory (0777
// before the umask) if needed. The archive is written to a temporary file beside the target and
// renamed over it only when complete, so a failed build leaves any earlier file untouched and no
// temporary file behind. The file gets mode 0666 before the umask. Failures are logged in verbose
// mode and returned.
Status PkgBuildTar(const std::string& fileName, const std::string& sourceDir, const std::string& outputDir);

}  // namespace kolv::package
