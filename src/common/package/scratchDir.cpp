#include "common/package/scratchDir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/logger/logger.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/random.hpp"

namespace kolv::package {

namespace {

constexpr std::size_t kNameLetters = 10;
constexpr int kNameAttempts = 100;

std::string tempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// The parent directory must be ours: anyone who controls it could swap or read what we unpack.
Status ensurePrivateParent(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failSystem("mkdir", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failSystem("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return failf("temporary directory {} is not a directory", dir);
  if (st.st_uid != ::geteuid()) {
    return failf("temporary directory {} is owned by uid {}, not by the running user (uid {})", dir, st.st_uid,
                 ::geteuid());
  }
  // Ours, but others may write in it (an older or hand-made directory): they could swap our run's
  // directory for a link, so close it. It sits in a sticky /tmp and is ours, so it cannot be swapped itself.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return failSystem("chmod", dir, errno);
  return {};
}

constexpr std::size_t kMaxSweptPerRun = 64;

// A scratch directory whose owner is gone, held locked until it is removed.
struct Abandoned {
  std::string path;
  kolv::utils::Fd lock;
};

// Finds the scratch directories whose lock is free: every live run holds the lock of its own, so these
// belong to runs that were killed. Runs with the parent's exclusive lock, so that no run is between
// making its directory and locking it.
Result<std::vector<Abandoned>> findAbandoned(const std::string& parent, int parentFd) {
  // A descriptor of its own: the stream takes it over and closes it.
  kolv::utils::Fd listFd(::openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listFd) return failSystem("open", parent, errno);
  ASSIGN_OR_RETURN(const kolv::utils::DirPtr entries, kolv::utils::openDirStream(std::move(listFd), parent));
  std::vector<Abandoned> found;
  errno = 0;
  while (const dirent* entry = ::readdir(entries.get())) {
    if (!kolv::utils::IsRandStringRunes(entry->d_name, kNameLetters)) continue;
    kolv::utils::Fd fd(::openat(parentFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      found.push_back(Abandoned{kolv::utils::joinPath({parent, entry->d_name}), std::move(fd)});
      // Each holds a descriptor until removed; a backlog larger than this drains over later runs.
      if (found.size() == kMaxSweptPerRun) return found;
    }
    errno = 0;
  }
  if (errno != 0) return failSystem("readdirent", parent, errno);
  return found;
}

// Removes what killed runs left in `parent`. Only one run sweeps at a time; the others go on, since
// the next run sweeps again. Best effort: what cannot be removed is reported and must not stop this run.
void sweepAbandoned(const std::string& parent, int parentFd, const std::string& module) {
  if (::flock(parentFd, LOCK_EX | LOCK_NB) != 0) return;
  auto found = findAbandoned(parent, parentFd);
  std::ignore = ::flock(parentFd, LOCK_UN);
  const logger::Logger log = logger::NewLogger(module, "utils.ScratchDir");
  if (!found) {
    log.Warning(found.error().message());
    return;
  }
  // Each one stays locked until it is gone, so no other sweeper takes it meanwhile.
  for (const Abandoned& dir : *found) {
    if (auto removed = kolv::utils::removeAllForce(dir.path); !removed) log.Warning(removed.error().message());
  }
}

}  // namespace

Result<ScratchDir> ScratchDir::Create(std::string module, std::string_view parentName) {
  const std::string base = kolv::utils::cleanPath(tempBase());
  TRY(kolv::utils::mkdirAll(base, 0755));
  const std::string parent = kolv::utils::joinPath({base, parentName});
  TRY(ensurePrivateParent(parent));
  ASSIGN_OR_RETURN(const kolv::utils::Fd parentFd, kolv::utils::openFile(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  sweepAbandoned(parent, parentFd.get(), module);

  // Made and locked under the parent's shared lock, so that no sweeper sees it unlocked.
  TRY(kolv::utils::WaitForLock(parentFd.get(), LOCK_SH, parent));
  for (int attempt = 1;; ++attempt) {
    std::string name = kolv::utils::RandStringRunes(kNameLetters);
    std::string path = kolv::utils::joinPath({parent, name});
    if (::mkdirat(parentFd.get(), name.c_str(), 0700) != 0) {
      if (errno != EEXIST || attempt == kNameAttempts) return failSystem("mkdir", path, errno);
      continue;
    }
    ScratchDir dir(std::move(path), std::move(module));  // removed again on any failure below
    dir.lock_ =
        kolv::utils::Fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.lock_) return failSystem("open", dir.path_, errno);
    if (::flock(dir.lock_.get(), LOCK_EX | LOCK_NB) != 0) return failSystem("lock", dir.path_, errno);
    return dir;
  }
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), module_(std::move(other.module_)), lock_(std::move(other.lock_)) {}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  if (auto removed = kolv::utils::removeAllForce(path_); !removed) {
    // The run's outcome stands; what is left is swept by a later run once this one's lock is gone.
    logger::NewLogger(module_, "utils.ScratchDir").Warning(removed.error().message());
  }
}

Status ScratchDir::Remove() {
  TRY(kolv::utils::removeAllForce(path_));
  path_.clear();
  lock_.reset();
  return {};
}

}  // namespace kolv::package
