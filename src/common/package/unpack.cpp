#include "common/package/unpack.hpp"

#include <cstdint>

#include "common/utils/fs.hpp"

namespace kolv::package {

Status UnpackPackage(utils::Reader& package, const std::string& dir) {
  return tarutils::UntarWithOptions(dir, package, kPackageUntarOptions);
}

Status CheckRepackedSize(const std::string& dir) {
  // The extraction counts a hard-linked file once, the re-pack writes it once per name.
  const std::int64_t limit = kPackageUntarOptions.MaxBytes;
  ASSIGN_OR_RETURN(const std::int64_t content, utils::sumRegularFileSizes(dir, limit));
  if (content > limit) {
    return failf("package content as stored would be at least {} bytes, more than the limit of {}", content, limit);
  }
  return {};
}

}  // namespace kolv::package
