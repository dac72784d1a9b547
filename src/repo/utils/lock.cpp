#include "repo/utils/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/package/fileName.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "repo/utils/layout.hpp"

namespace kolv::repo::utils {

namespace {

// Removes the regular files in `dir` that are temporary files of ours for a target `isOurs` accepts.
// Every writer of those files holds the repository lock, so with the lock in hand each one is left
// over from a run that was killed before it could commit or clean up.
// `dirName` is opened relative to the locked directory `lockedFd` (so the directory scanned is the one
// locked), following links as the writers do: a repository or its packages/ may live elsewhere.
Status removeTemporaries(int lockedFd, const char* dirName, const std::string& dir,
                         bool (*isOurs)(std::string_view target)) {
  auto opened = kolv::utils::openFileAt(lockedFd, dirName, O_RDONLY | O_DIRECTORY, dir);
  if (!opened) {
    if (opened.error().is(ENOENT)) return {};  // a bare repository before its first package
    return fail(std::move(opened).error());
  }
  const int fd = opened->get();
  std::vector<std::string> debris;
  kolv::utils::DirLister lister;
  TRY(lister.list(fd, dir, [&](std::string_view name, unsigned char) -> Status {
    const auto target = kolv::utils::AtomicFileTarget(name);
    if (target && isOurs(*target)) debris.emplace_back(name);
    return {};
  }));
  for (const std::string& name : debris) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return failSystem("remove", kolv::utils::joinPath({dir, name}), errno);
    }
  }
  return {};
}

bool isSignature(std::string_view target) { return target == kSignatureFile; }
bool isPackageFile(std::string_view target) { return target.ends_with(package::kPkgFileSuffix); }

// Opens what the lock of `repoPath` is taken on and waits for the flock `operation` on it.
Result<kolv::utils::Fd> lockRepositoryDir(const std::string& repoPath, int operation) {
  const std::string lockPath = LockPath(repoPath);
  ASSIGN_OR_RETURN(kolv::utils::Fd dir, kolv::utils::openFile(lockPath, O_RDONLY | O_DIRECTORY));
  TRY(kolv::utils::WaitForLock(dir.get(), operation, lockPath));
  return dir;
}

}  // namespace

Result<kolv::utils::Fd> LockRepository(const std::string& repoPath) {
  ASSIGN_OR_RETURN(kolv::utils::Fd dir, lockRepositoryDir(repoPath, LOCK_EX));
  TRY(removeTemporaries(dir.get(), ".", repoPath, isSignature));
  TRY(removeTemporaries(dir.get(), kPackagesDir, PackagesPath(repoPath), isPackageFile));
  return dir;
}

Result<kolv::utils::Fd> LockRepositoryShared(const std::string& repoPath) {
  return lockRepositoryDir(repoPath, LOCK_SH);
}

}  // namespace kolv::repo::utils
