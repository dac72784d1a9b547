#include "repo/utils/layout.hpp"

#include "common/utils/path.hpp"

namespace kolv::repo::utils {

std::string IndexPath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kIndexFile}); }

std::string SignaturePath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kSignatureFile}); }

std::string PackagesPath(const std::string& repoPath) { return kolv::utils::joinPath({repoPath, kPackagesDir}); }

std::string PackageFilePath(const std::string& repoPath, const package::PackageIdentity& id) {
  return kolv::utils::joinPath({PackagesPath(repoPath), id.FileName()});
}

std::string LockPath(const std::string& repoPath) { return repoPath; }

}  // namespace kolv::repo::utils
