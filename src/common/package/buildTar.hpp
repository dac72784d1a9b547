// Packing a tree into a package file, and sweeping the temporary files of packers that were killed.
#pragma once

#include <string>
#include <vector>

#include "common/global/error.hpp"
#include "common/tarUtils/packOptions.hpp"
#include "common/tarUtils/sink.hpp"

namespace kolv::package {

// Packs `sourceDir` with `options` into the file `fileName` inside `outputDir`, creating the output
// directory (0777 before the umask) if needed. The archive is written to a temporary file beside the
// target and renamed over it only when complete, so a failed build leaves any earlier file untouched
// and no temporary file behind. The temporary file is locked while it is written (as every
// AtomicFile is), so that RemoveAbandonedPackageFiles can tell it from one a killed writer left. The file gets mode
// 0666 before the umask. Each of `alsoTo` receives every chunk right after the file does, so it sees the file's bytes
// without reading them back. Failures are logged in verbose mode and returned.
Status PkgBuildTar(const std::string& fileName, const std::string& sourceDir, const std::string& outputDir,
                   const tarutils::PackOptions& options, const std::vector<tarutils::Sink*>& alsoTo = {});

// Removes from `outputDir` the temporary files of package files (".<name>.kolv.tar.gz.<8 letters>")
// that belong to this user and that no living writer holds locked, and returns their paths. A missing
// directory holds none; other files, links and others' files are left alone.
Result<std::vector<std::string>> RemoveAbandonedPackageFiles(const std::string& outputDir);

}  // namespace kolv::package
