#include "repo/utils/removePackages.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/global/interrupt.hpp"
#include "common/package/fileName.hpp"
#include "common/utils/quote.hpp"
#include "repo/utils/indexFile.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/sign.hpp"

namespace kolv::repo::utils {

Result<std::vector<PackageFileRows>> ResolvePackageFiles(database::Repo& index, const std::string& repoPath,
                                                         const std::vector<std::string>& files) {
  std::vector<PackageFileRows> resolved;
  for (const std::string& file : files) {
    if (!package::IsPlainFileName(file)) {
      return failf("{} is not a package file name: give the name as list prints it", kolv::utils::quote(file));
    }
    if (std::ranges::none_of(resolved, [&](const PackageFileRows& r) { return r.file == file; })) {
      resolved.push_back({file, {}});
    }
  }

  ASSIGN_OR_RETURN(const std::vector<IndexedPackage> packages, ReadPackages(index, repoPath));
  // list escapes control characters and backslashes, and escaping is one to one, so the printed form
  // names exactly one stored file. A row whose file name is not plain (a NUL would cut the path short
  // and name another file) is never matched: verify reports it, and no path is made of it.
  std::vector<std::string> shown;
  shown.reserve(packages.size());
  for (const IndexedPackage& p : packages) {
    shown.push_back(package::IsPlainFileName(p.file) ? kolv::utils::escape(p.file) : std::string());
  }
  for (PackageFileRows& wanted : resolved) {
    std::string stored;
    for (std::size_t i = 0; i < packages.size(); ++i) {
      if (shown[i] == wanted.file) {
        wanted.ids.push_back(packages[i].row.package.ID);
        stored = packages[i].file;
      }
    }
    if (wanted.ids.empty()) {
      return failf("package file {} is not in the repository {}", kolv::utils::quote(wanted.file), repoPath);
    }
    wanted.file = std::move(stored);
  }
  return resolved;
}

Status RemoveFromIndex(database::Repo& index, const std::string& repoPath,
                       const std::vector<PackageFileRows>& packages) {
  ASSIGN_OR_RETURN(database::Transaction transaction, database::Transaction::Begin(index));
  for (const PackageFileRows& p : packages) TRY(index.DeletePackages(p.ids));
  // The last moment a termination signal undoes the removal.
  TRY(global::CheckInterrupted());
  // Until the commit, clients still see the old index; once it lands no signature may claim it.
  TRY(InvalidateRepoSignature(repoPath));
  return transaction.Commit();
}

Result<bool> RemovePackageFile(const std::string& repoPath, const std::string& file) {
  const std::string path = PackageFilePath(repoPath, file);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return failSystem("remove", path, errno);
}

}  // namespace kolv::repo::utils
