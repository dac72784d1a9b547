// The package check: judges a built package file as a repository would take it in, with the same
// extractor, limits and manifest rules, and warns of modes a package should not carry.
#pragma once

#include <string>
#include <vector>

#include "builder/utils/findings.hpp"
#include "common/global/error.hpp"

namespace kolv::builder::utils {

// Returns the findings on the package file at `packagePath`: as errors what a repository refuses
// (what the extractor refuses, a manifest it cannot read or that breaks its rules, content past the
// limit once packed again), as warnings setuid and setgid files and world-writable files and
// directories. The package is unpacked into a private scratch directory that is gone when this
// returns. Fails, with no findings, when no scratch directory can be made or a termination signal
// arrives.
Result<std::vector<Finding>> CheckPackageFile(const std::string& packagePath);

}  // namespace kolv::builder::utils
