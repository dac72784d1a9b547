#include "common/package/scratchDir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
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

// A directory of the running user's own, held open, or why a name cannot serve as one.
struct OwnDir {
  kolv::utils::Fd fd;   // open when the directory can be used
  std::string refusal;  // otherwise why not
};

std::string ownedByOther(const std::string& dir, uid_t owner) {
  return fmt::format("temporary directory {} is owned by uid {}, not by the running user (uid {})", dir, owner,
                     ::geteuid());
}

// Makes `dir` (0700) unless something is there already, and opens it. What is judged is what was
// opened, never the name again: a link is not followed and nothing swapped in after the check is
// trusted. Anyone who controls the directory could swap or read what we unpack, so it is refused
// unless it is ours, and nothing is made in a refused one.
Result<OwnDir> openOwnDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failSystem("mkdir", dir, errno);
  kolv::utils::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    // lstat only chooses the words of the refusal; the open's failure decided it.
    const bool known = ::lstat(dir.c_str(), &st) == 0;
    if (err == ENOTDIR || err == ELOOP) {
      return OwnDir{{},
                    fmt::format("temporary directory {} is {}", dir,
                                known && S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory")};
    }
    // Another user's directory closed to us.
    if (err == EACCES && known && st.st_uid != ::geteuid()) return OwnDir{{}, ownedByOther(dir, st.st_uid)};
    return failSystem("open", dir, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failSystem("stat", dir, errno);
  if (st.st_uid != ::geteuid()) return OwnDir{{}, ownedByOther(dir, st.st_uid)};
  // Ours, but others may write in it (an older or hand-made directory): they could swap our run's
  // directory for a link, so close it. It sits in a sticky /tmp and is ours, so it cannot be swapped itself.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return failSystem("chmod", dir, errno);
  return OwnDir{std::move(fd), {}};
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

std::vector<std::string> IntakeParents() {
  return {std::string(kScratchParent), fmt::format("{}-{}", kScratchParent, ::geteuid())};
}

Result<ScratchDir> ScratchDir::Create(std::string module, const std::vector<std::string>& parentNames) {
  assert(!parentNames.empty());
  const std::string base = kolv::utils::cleanPath(tempBase());
  TRY(kolv::utils::mkdirAll(base, 0755));
  const logger::Logger log = logger::NewLogger(module, "utils.ScratchDir");
  std::vector<std::string> refusals;
  const auto passedOver = [&](const std::string& used) {
    for (const std::string& refusal : refusals) log.Warning(fmt::format("{}; using {} instead", refusal, used));
  };

  for (const std::string& name : parentNames) {
    const std::string parent = kolv::utils::joinPath({base, name});
    ASSIGN_OR_RETURN(OwnDir own, openOwnDir(parent));
    if (!own.fd) {
      refusals.push_back(std::move(own.refusal));
      continue;
    }
    passedOver(parent);
    return createIn(parent, own.fd.get(), std::move(module));
  }

  // Every name is taken: a directory of a name nobody can know in advance serves alone. No later
  // run sweeps it, so only a run killed outright leaves it behind.
  std::string fresh = kolv::utils::joinPath({base, parentNames.back() + "-XXXXXX"});
  if (::mkdtemp(fresh.data()) == nullptr) return failSystem("mkdtemp", fresh, errno);
  passedOver(fresh);
  return ScratchDir(std::move(fresh), std::move(module));
}

Result<ScratchDir> ScratchDir::createIn(const std::string& parent, int parentFd, std::string module) {
  sweepAbandoned(parent, parentFd, module);

  // Made and locked under the parent's shared lock, so that no sweeper sees it unlocked.
  TRY(kolv::utils::WaitForLock(parentFd, LOCK_SH, parent));
  for (int attempt = 1;; ++attempt) {
    std::string name = kolv::utils::RandStringRunes(kNameLetters);
    std::string path = kolv::utils::joinPath({parent, name});
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
      if (errno != EEXIST || attempt == kNameAttempts) return failSystem("mkdir", path, errno);
      continue;
    }
    ScratchDir dir(std::move(path), std::move(module));  // removed again on any failure below
    dir.lock_ = kolv::utils::Fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
