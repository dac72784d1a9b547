// What list prints: a line of tab-separated fields per package, or one JSON document. Index values
// are bytes as clients stored them, so the text form escapes them and the JSON form escapes the values
// that are not UTF-8 the same way; neither can be broken or forged by a value.
#pragma once

#include <string>
#include <vector>

#include "repo/utils/indexFile.hpp"

namespace kolv::repo::utils {

// Returns one line per package, in the order given: file name, name, version, subversion, arch, size,
// sha256 and the dependencies ("name" or "name (constraint)" joined by ", ", "-" when none), separated
// by tabs, each value escaped as kolv::utils::escape does.
std::string FormatPackageLines(const std::vector<IndexedPackage>& packages);

// Returns a JSON array, in the order given, of objects with the keys file, name, version, subversion,
// arch, size (a number), sha256 and dependencies (an object from name to constraint; a name that
// several rows give maps to the array of their constraints), indented by two spaces and ending in a
// line feed. A value that is not UTF-8 is given escaped as in the text lines.
std::string FormatPackageJson(const std::vector<IndexedPackage>& packages);

}  // namespace kolv::repo::utils
