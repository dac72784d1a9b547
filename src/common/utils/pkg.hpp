// Package files: the file name made from a package's identity, and the writer that packs a tree
// into such a file.
#pragma once

#include <string>
#include <string_view>

#include "common/global/error.hpp"

namespace kolv::utils {

// How every package file name ends.
inline constexpr std::string_view kPkgFileSuffix = ".kolv.tar.gz";

// Returns "<name>-<version>-<subversion>.<arch>.kolv.tar.gz", the texts inserted unchanged.
std::string PkgFormatName(std::string_view name, std::string_view version, std::string_view subversion,
                          std::string_view arch);

// Packs `sourceDir` into the file `fileName` inside `outputDir`, creating the output directory (0777
// before the umask) if needed. The archive is written to a temporary file beside the target and
// renamed over it only when complete, so a failed build leaves any earlier file untouched and no
// temporary file behind. The file gets mode 0666 before the umask. Failures are logged in verbose
// mode and returned.
Status PkgBuildTar(const std::string& fileName, const std::string& sourceDir, const std::string& outputDir);

}  // namespace kolv::utils
