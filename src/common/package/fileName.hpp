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

// Whether `fileName` names a file inside one directory: not empty, not "." or "..", and without "/"
// or NUL. Index rows are untrusted, so a name they make is checked before it becomes a path.
bool IsPlainFileName(std::string_view fileName);

}  // namespace kolv::package
