#include "repo/utils/pkgCopy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "common/package/buildTar.hpp"
#include "common/package/identity.hpp"
#include "common/package/unpack.hpp"
#include "repo/utils/layout.hpp"

namespace kolv::repo::utils {

Result<StoredPackage> PkgCopy(const std::string& dir, const package::PackageIdentity& id, const config::Store& manifest,
                              const std::string& repoPath, database::Repo& index,
                              const tarutils::PackOptions& options) {
  // Checked here, where the identity becomes a file name.
  TRY(package::CheckManifest(id, manifest));
  const std::string fileName = id.FileName();
  const std::string target = PackageFilePath(repoPath, id);
  // Different identities can share a file name (name "a-b" version "1" and name "a" version "b-1"),
  // so a file already there may belong to another package and must not be replaced. One that no row
  // names was left by a run killed before its commit, and would block this package for good.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    bool owned = false;
    TRY(index.Each([&](const database::RepoModelPkgs& row) -> Status {
      owned = owned || package::PackageIdentity{row.Name, row.Version, row.Subversion, row.Arch}.FileName() == fileName;
      return {};
    }));
    if (owned) return failf("package file {} already exists in the repository", target);
  }
  TRY(package::CheckRepackedSize(dir));
  // The digest is taken from the bytes on their way to the file, sparing a second read of it.
  ASSIGN_OR_RETURN(DigestSink digest, DigestSink::create());
  TRY(package::PkgBuildTar(fileName, dir, PackagesPath(repoPath), options, {&digest}));
  auto finished = digest.finish();
  if (!finished) {
    std::ignore = ::unlink(target.c_str());  // a file without its digest cannot be indexed
    return fail(std::move(finished).error());
  }
  return StoredPackage{target, *std::move(finished)};
}

}  // namespace kolv::repo::utils
