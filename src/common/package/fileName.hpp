// The name of a package file, made from the package's identity.
#pragma once

#include <string>
#include <string_view>

namespace kolv::package {

// How every package file name ends.
inline constexpr std::string_view kPkgFileSuffix = ".kolv.tar.gz";

// Returns "<name>-<version>-<subversion>.<arch>.kolv.tar.gz", the texts inserted unchanged.
std::string PkgFormatName(std::string_view name, std::string_view version, std::string_view subversion,
                          std::string_view arch);

}  // namespace kolv::package
