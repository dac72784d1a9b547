// Storing an unpacked package in a repository as a fresh reproducible archive named from its identity.
#pragma once

#include <string>

#include "common/config/config.hpp"
#include "common/database/repo.hpp"
#include "common/global/error.hpp"
#include "common/package/identity.hpp"
#include "common/tarUtils/packOptions.hpp"
#include "repo/utils/digest.hpp"

namespace kolv::repo::utils {

struct StoredPackage {
  std::string path;
  FileDigest digest;  // of the file's bytes as written
};

// Packs `dir`, the package `id` with the manifest `manifest`, with `options` into its file under
// <repoPath>/packages and returns that file's path and digest. Nothing is written when the manifest is
// refused (CheckManifest), a file of that name belongs to a row of `index` (another package whose
// identity gives the same name), or the files would hold more than the extraction's byte limit once
// every hard-linked name is written out; a file there that no row names is replaced. The caller holds
// the repository lock.
Result<StoredPackage> PkgCopy(const std::string& dir, const package::PackageIdentity& id, const config::Store& manifest,
                              const std::string& repoPath, database::Repo& index, const tarutils::PackOptions& options);

}  // namespace kolv::repo::utils
