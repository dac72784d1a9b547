/*
 * Builds every repository path by joining the repository directory with the fixed names from
 * layout.hpp, and turns package file names into removal names and back.
 */
#include "repo/utils/layout.hpp"

#include <cassert>

#include <fmt/core.h>

#include "common/package/fileName.hpp"
#include "common/utils/path.hpp"

namespace kolv::repo::utils {

std::string IndexPath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kIndexFile}); }

std::string SignaturePath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kSignatureFile}); }

std::string IndexJournalPath(const std::string& repoPath) {
  return kolv::utils::joinPath({repoPath, kIndexJournalFile});
}

std::string IndexSidePath(const std::string& repoPath, std::string_view file) {
  return kolv::utils::joinPath({repoPath, file});
}

std::string PackagesPath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kPackagesDir}); }

std::string PackageFilePath(const std::string& repoPath, const package::PackageIdentity& id) {
  return kolv::utils::joinPath({PackagesPath(repoPath), id.FileName()});
}

std::string PackageFilePath(const std::string& repoPath, std::string_view fileName) {
  // The assert disappears under NDEBUG, so callers must check names taken from the index
  // themselves; a name holding "/" would not name a file directly in packages/.
  assert(package::IsPlainFileName(fileName) && "a package file name from the index must be checked first");
  return kolv::utils::joinPath({PackagesPath(repoPath), fileName});
}

std::string RemovalName(std::string_view fileName) {
  // For example, "x" becomes ".x.kolv-removing".
  return fmt::format("{}{}{}", kRemovalPrefix, fileName, kRemovalSuffix);
}

std::optional<std::string_view> RemovedFileName(std::string_view name) {
  // For example, ".x.kolv-removing" gives "x"; names without both the prefix and the suffix are
  // not removal names.
  if (!name.starts_with(kRemovalPrefix) || !name.ends_with(kRemovalSuffix)) return std::nullopt;
  name.remove_prefix(kRemovalPrefix.size());
  name.remove_suffix(kRemovalSuffix.size());
  // A stripped name that is not a plain file name is refused, so only names RemovalName could make
  // for a valid package file are taken back.
  if (!package::IsPlainFileName(name)) return std::nullopt;
  return name;
}

std::string LockPath(const std::string& repoPath) { return repoPath; }

}  // namespace kolv::repo::utils
