// Taking packages out of a repository: the names asked for are resolved against the index first, the
// rows and the signature go in one transaction, and the files go only once that has committed, so a
// failure before the commit leaves the repository as it was and one after it leaves no row without
// its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/database/repo.hpp"
#include "common/global/error.hpp"

namespace kolv::repo::utils {

// A package file asked for and the live rows that store it (the index may hold several).
struct PackageFileRows {
  std::string file;
  std::vector<std::uint64_t> ids;
};

// Resolves file names as list prints them against the live rows of the index of `repoPath`, in the
// order given, a name given twice once. A name that could be no file in packages/, or that no live
// row gives, is an error naming it.
Result<std::vector<PackageFileRows>> ResolvePackageFiles(database::Repo& index, const std::string& repoPath,
                                                         const std::vector<std::string>& files);

// Deletes the rows of `packages` and their dependency rows and removes <repoPath>/repo.db.sig, all in
// one transaction. A termination signal before the commit rolls it back.
Status RemoveFromIndex(database::Repo& index, const std::string& repoPath,
                       const std::vector<PackageFileRows>& packages);

// Removes <repoPath>/packages/<file>; tells false when it was already gone.
Result<bool> RemovePackageFile(const std::string& repoPath, const std::string& file);

}  // namespace kolv::repo::utils
