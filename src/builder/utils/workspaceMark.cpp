#include "builder/utils/workspaceMark.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "builder/utils/dir.hpp"
#include "common/utils/fs.hpp"

namespace kolv::builder::utils {

namespace {

// A mark that keeps disappearing between open and lock means runs are racing; give up eventually.
constexpr int kTakeAttempts = 100;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<WorkspaceMark> WorkspaceMark::Take(const std::string& pkgPath) {
  const std::string path = FileWorkspaceMark(pkgPath);
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    bool made = true;
    // Close-on-exec: a stage that outlives the run must not keep the lock alive.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // cleared meanwhile
    }
    if (fd < 0) return failSystem("create", path, errno);
    kolv::utils::Fd mark(fd);
    struct stat st {};
    if (::fstat(mark.get(), &st) != 0) return failSystem("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return failf("{}: not a regular file ({})", path, kolv::utils::fileKind(st.st_mode));
    if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return failf("{}: another kolv-builder run is using this workspace", path);
      return failSystem("lock", path, errno);
    }
    // The run that held it may have cleared it between our open and our lock: then this is no mark.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !sameFile(st, now)) continue;
    return WorkspaceMark(path, std::move(mark), !made);
  }
  return failf("{}: another kolv-builder run is using this workspace", path);
}

Status WorkspaceMark::Clear() {
  if (!fd_) return {};
  struct stat st {};
  struct stat now {};
  // Unlinked while still locked, so that no other run takes a mark that is going away.
  if (::fstat(fd_.get(), &st) == 0 && ::lstat(path_.c_str(), &now) == 0 && sameFile(st, now) &&
      ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return failSystem("remove", path_, errno);
  }
  fd_.reset();
  return {};
}

}  // namespace kolv::builder::utils
