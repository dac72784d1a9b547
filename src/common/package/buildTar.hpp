// Packing a tree into a package file.
#pragma once

#include <string>
#include <vector>

#include "common/global/error.hpp"
#include "common/tarUtils/sink.hpp"

namespace kolv::package {

// Packs `sourceDir` into the file `fileName` inside `outputDir`, creating the output directory (0777
// before the umask) if needed. The archive is written to a temporary file beside the target and
// renamed over it only when complete, so a failed build leaves any earlier file untouched and no
// temporary file behind. The file gets mode 0666 before the umask. Each of `alsoTo` receives every
// chunk right after the file does, so it sees the file's bytes without reading them back. Failures
// are logged in verbose mode and returned.
Status PkgBuildTar(const std::string& fileName, const std::string& sourceDir, const std::string& outputDir,
                   const std::vector<tarutils::Sink*>& alsoTo = {});

}  // namespace kolv::package
