// Opening an untrusted package file: unpacked under strict limits into a private scratch directory,
// then its manifest read.
#pragma once

#include <memory>
#include <string>

#include "common/config/config.hpp"
#include "common/global/error.hpp"
#include "common/package/scratchDir.hpp"

namespace kolv::repo::utils {

struct OpenedPackage {
  package::ScratchDir dir;  // the unpacked tree; removed when this goes away
  std::shared_ptr<config::Store> manifest;
};

// Unpacks the package file at `packagePath` and reads its KOLVPACKAGE.toml. Failures are logged in
// verbose mode and returned; nothing unpacked is left behind.
Result<OpenedPackage> PkgOpen(const std::string& packagePath);

}  // namespace kolv::repo::utils
