#include "repo/utils/removePackages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>

#include "common/global/interrupt.hpp"
#include "common/package/fileName.hpp"
#include "common/utils/fs.hpp"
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

namespace {

// Renames `from` to `to` in packages/; tells false when `from` was not there. Only holders of the
// repository lock make or rename these names, so nothing changes them meanwhile.
Result<bool> renameInPackages(const std::string& repoPath, std::string_view from, std::string_view to) {
  const std::string fromPath = PackageFilePath(repoPath, from), toPath = PackageFilePath(repoPath, to);
  if (::rename(fromPath.c_str(), toPath.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return failSystem("rename", fromPath, errno);
}

// Gives a file set aside its name back, unless something holds that name again; tells whether it did.
Result<bool> putBackOne(const std::string& repoPath, const std::string& file) {
  struct stat st {};
  const std::string path = PackageFilePath(repoPath, file);
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return failSystem("lstat", path, errno);
  return renameInPackages(repoPath, RemovalName(file), file);
}

}  // namespace

Status SetAsideForRemoval(const std::string& repoPath, std::vector<PackageFileRows>& packages) {
  for (PackageFileRows& p : packages) {
    // A directory in a file's place cannot be removed anyway: it stays where it is, to be reported.
    struct stat st {};
    const std::string path = PackageFilePath(repoPath, p.file);
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      PutBack(repoPath, packages);
      return failSystem("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    auto moved = renameInPackages(repoPath, p.file, RemovalName(p.file));
    if (!moved) {
      PutBack(repoPath, packages);
      return fail(std::move(moved).error());
    }
    p.setAside = *moved;
  }
  return {};
}

void PutBack(const std::string& repoPath, std::vector<PackageFileRows>& packages) {
  for (PackageFileRows& p : packages) {
    if (!p.setAside) continue;
    std::ignore = putBackOne(repoPath, p.file);  // what is left, the next writer puts back
    p.setAside = false;
  }
}

Result<bool> RemovePackageFile(const std::string& repoPath, const PackageFileRows& package) {
  const std::string path = PackageFilePath(repoPath, package.setAside ? RemovalName(package.file) : package.file);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return failSystem("remove", path, errno);
}

Status FinishInterruptedRemovals(database::Repo& index, const std::string& repoPath) {
  const std::string packagesPath = PackagesPath(repoPath);
  auto dir = kolv::utils::openFile(packagesPath, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().is(ENOENT)) return {};
    return fail(std::move(dir).error());
  }
  std::vector<std::string> setAside;
  kolv::utils::DirLister lister;
  TRY(lister.list(dir->get(), packagesPath, [&](std::string_view name, unsigned char) -> Status {
    const auto file = RemovedFileName(name);
    if (!file) return {};
    // A removal never sets a directory aside: one under such a name is not ours to end, and is left
    // for verify to report rather than stopping every writer.
    struct stat st {};
    const std::string entry(name);
    if (::fstatat(dir->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
    setAside.emplace_back(*file);
    return {};
  }));
  if (setAside.empty()) return {};

  ASSIGN_OR_RETURN(const std::vector<IndexedPackage> packages, ReadPackages(index, repoPath));
  std::set<std::string, std::less<>> live;
  for (const IndexedPackage& p : packages) live.insert(p.file);
  for (const std::string& file : setAside) {
    if (live.contains(file)) {
      ASSIGN_OR_RETURN(const bool back, putBackOne(repoPath, file));
      if (back) continue;
    }
    // Its rows are gone, or the file is in its place again: the copy set aside is the leftover.
    const std::string path = PackageFilePath(repoPath, RemovalName(file));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failSystem("remove", path, errno);
  }
  return {};
}

}  // namespace kolv::repo::utils
