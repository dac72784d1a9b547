// The rules a package file from elsewhere is taken apart by: unpacked under the extractor's limits,
// links allowed but none that leads out, and no bigger once packed again than those limits allow. A
// repository takes packages in by them and the builder's check judges packages by them, so both
// refuse the same files.
#pragma once

#include <string>

#include "common/global/error.hpp"
#include "common/tarUtils/untar.hpp"
#include "common/utils/reader.hpp"

namespace kolv::package {

// The extractor's options for a package file: the default limits, with hard and symbolic links.
inline constexpr tarutils::UntarOptions kPackageUntarOptions = [] {
  tarutils::UntarOptions options = tarutils::DefaultUntarOptions;
  options.AllowLinks = true;
  return options;
}();

// Unpacks the gzip-compressed package read from `package` into `dir` under kPackageUntarOptions.
Status UnpackPackage(utils::Reader& package, const std::string& dir);

// Refuses the unpacked package tree `dir` when packing it again, with every hard-linked name written
// out, would store more content bytes than kPackageUntarOptions lets an extraction write.
Status CheckRepackedSize(const std::string& dir);

}  // namespace kolv::package
