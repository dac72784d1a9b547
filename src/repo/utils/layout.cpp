#include "repo/utils/layout.hpp"

#include <cassert>

#include "common/package/fileName.hpp"
#include "common/utils/path.hpp"

namespace kolv::repo::utils {

std::string IndexPath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kIndexFile}); }

std::string SignaturePath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kSignatureFile}); }

std::string IndexJournalPath(const std::string& repoPath) {
  return kolv::utils::joinPath({repoPath, kIndexJournalFile});
}

std::string PackagesPath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kPackagesDir}); }

std::string PackageFilePath(const std::string& repoPath, const package::PackageIdentity& id) {
  return kolv::utils::joinPath({PackagesPath(repoPath), id.FileName()});
}

std::string PackageFilePath(const std::string& repoPath, std::string_view fileName) {
  assert(package::IsPlainFileName(fileName) && "a package file name from the index must be checked first");
  return kolv::utils::joinPath({PackagesPath(repoPath), fileName});
}

std::string LockPath(const std::string& repoPath) { return repoPath; }

}  // namespace kolv::repo::utils
