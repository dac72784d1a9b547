// Storing an unpacked package in a repository as a fresh reproducible archive named from its manifest.
#pragma once

#include <string>

#include "common/config/config.hpp"
#include "common/database/repo.hpp"
#include "common/global/error.hpp"

namespace kolv::repo::utils {

// The package's identity as its manifest gives it.
struct PackageIdentity {
  std::string name, version, subversion, arch;
};

// Reads the identity from the manifest and checks everything the repository relies on: no "/" or
// NUL in the four identity values (they form a file name) and a text constraint for every
// dependency other than "build".
Result<PackageIdentity> checkManifest(const config::Store& manifest);

// Packs `dir` into <repoPath>/packages/<name>-<version>-<subversion>.<arch>.kolv.tar.gz and returns
// that path. Nothing is written when the manifest is refused, a file of that name belongs to a row
// of `index` (another package whose identity gives the same name), or the files would hold more
// than the extraction's byte limit once every hard-linked name is written out; a file there that no
// row names is replaced. The caller holds the repository lock.
Result<std::string> PkgCopy(const std::string& dir, const config::Store& manifest, const std::string& repoPath,
                            database::Repo& index);

}  // namespace kolv::repo::utils
