#include "repo/utils/pkgCopy.hpp"

#include <sys/stat.h>

#include "common/tarUtils/untar.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/pkg.hpp"
#include "common/utils/quote.hpp"

namespace kolv::repo::utils {

namespace {

Result<std::string> identityValue(const config::Store& manifest, const char* key) {
  std::string value = manifest.GetString(key);
  // The value becomes part of a file name under packages/.
  if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos) {
    return failf("manifest value {} = {} must not contain \"/\" or NUL", key, kolv::utils::quote(value));
  }
  return value;
}

}  // namespace

Result<PackageIdentity> checkManifest(const config::Store& manifest) {
  PackageIdentity id;
  ASSIGN_OR_RETURN(id.name, identityValue(manifest, "package.name"));
  ASSIGN_OR_RETURN(id.version, identityValue(manifest, "package.version"));
  ASSIGN_OR_RETURN(id.subversion, identityValue(manifest, "package.subversion"));
  ASSIGN_OR_RETURN(id.arch, identityValue(manifest, "package.arch"));
  for (const auto& [key, value] : manifest.GetTable("dependencies")) {
    if (key == "build") continue;
    if (!value.is<std::string>()) {
      return failf("dependency {} must have a version constraint as text", kolv::utils::quote(key));
    }
  }
  return id;
}

Result<std::string> PkgCopy(const std::string& dir, const config::Store& manifest, const std::string& repoPath,
                            database::Repo& index) {
  ASSIGN_OR_RETURN(const PackageIdentity id, checkManifest(manifest));
  const std::string fileName = kolv::utils::PkgFormatName(id.name, id.version, id.subversion, id.arch);
  const std::string packagesDir = kolv::utils::joinPath({repoPath, "packages"});
  const std::string target = kolv::utils::joinPath({packagesDir, fileName});
  // Different identities can share a file name (name "a-b" version "1" and name "a" version "b-1"),
  // so a file already there may belong to another package and must not be replaced. One that no row
  // names was left by a run killed before its commit, and would block this package for good.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    bool owned = false;
    TRY(index.Each([&](const database::RepoModelPkgs& row) -> Status {
      owned = owned || kolv::utils::PkgFormatName(row.Name, row.Version, row.Subversion, row.Arch) == fileName;
      return {};
    }));
    if (owned) return failf("package file {} already exists in the repository", target);
  }
  // The extraction counts a hard-linked file once, the re-pack writes it once per name.
  const std::int64_t limit = tarutils::DefaultUntarOptions.MaxBytes;
  ASSIGN_OR_RETURN(const std::int64_t content, kolv::utils::sumRegularFileSizes(dir, limit));
  if (content > limit) {
    return failf("package content as stored would be at least {} bytes, more than the limit of {}", content, limit);
  }
  TRY(kolv::utils::PkgBuildTar(fileName, dir, packagesDir));
  return target;
}

}  // namespace kolv::repo::utils
