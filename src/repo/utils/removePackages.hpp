// Taking packages out of a repository: the names asked for are resolved against the index first,
// each package file is renamed aside, the rows and the signature go in one transaction, and the files
// go once that has committed. A failure before the commit puts the files back; a run killed anywhere
// leaves renamed files that the next writer puts back or removes by whether a live row still names
// them, so no row is left without its file and no file without its row.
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
  bool setAside = false;  // the file now has its removal name
};

// Resolves file names as list prints them against the live rows of the index of `repoPath`, in the
// order given, a name given twice once. A name that could be no file in packages/, or that no live
// row gives, is an error naming it.
Result<std::vector<PackageFileRows>> ResolvePackageFiles(database::Repo& index, const std::string& repoPath,
                                                         const std::vector<std::string>& files);

// Renames each package file of `packages` that is not a directory to its removal name, marking it
// set aside; a file already missing is left to RemovePackageFile to report. On failure the files
// already renamed are put back.
Status SetAsideForRemoval(const std::string& repoPath, std::vector<PackageFileRows>& packages);

// Gives the files set aside their names back, best effort: the run is failing already.
void PutBack(const std::string& repoPath, std::vector<PackageFileRows>& packages);

// Deletes the rows of `packages` and their dependency rows and removes <repoPath>/repo.db.sig, all in
// one transaction. A termination signal before the commit rolls it back.
Status RemoveFromIndex(database::Repo& index, const std::string& repoPath,
                       const std::vector<PackageFileRows>& packages);

// Removes the package file of `package`, by its removal name when it was set aside, else by its own
// name; tells false when it was already gone.
Result<bool> RemovePackageFile(const std::string& repoPath, const PackageFileRows& package);

// Ends what removals killed before they finished left in packages/: a file set aside that a live row
// of `index` still names gets its name back (its removal never committed), any other is removed.
// Runs under the repository lock, outside any transaction.
Status FinishInterruptedRemovals(database::Repo& index, const std::string& repoPath);

}  // namespace kolv::repo::utils
