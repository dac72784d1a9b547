/*
 * Builds package file names from four texts and the shared suffix, and tests that a name stays
 * inside one directory.
 */
#include "common/package/fileName.hpp"

#include <fmt/core.h>

namespace kolv::package {

std::string PkgFormatName(std::string_view name, std::string_view version, std::string_view subversion,
                          std::string_view arch) {
  // "zlib", "1.3", "2" and "x86_64" give "zlib-1.3-2.x86_64.kolv.tar.gz".
  return fmt::format("{}-{}-{}.{}{}", name, version, subversion, arch, kPkgFileSuffix);
}

bool IsPlainFileName(std::string_view fileName) {
  return !fileName.empty() && fileName != "." && fileName != ".." && !fileName.contains('/') &&
         !fileName.contains('\0');
}

}  // namespace kolv::package
