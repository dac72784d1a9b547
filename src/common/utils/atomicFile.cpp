#include "common/utils/atomicFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/random.hpp"

namespace kolv::utils {

namespace {
constexpr int kCreateAttempts = 100;
constexpr std::size_t kRandomLetters = 8;
}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& target, mode_t mode) {
  const std::string prefix = joinPath({dirName(target), fmt::format(".{}.", baseName(target))});
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string temp = prefix + RandStringRunes(kRandomLetters);
    // O_EXCL makes the name ours alone; the kernel applies the umask (or a default ACL) to `mode`
    // exactly as for a file created in place.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      AtomicFile file(target, std::move(temp), Fd(fd));
      // Nobody else has the fresh file open unless a sweep caught it in this instant, so the lock is
      // ours at once; failing, the file is removed with `file`.
      if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return failSystem("lock", file.tempPath(), errno);
      return file;
    }
    if (errno != EEXIST && errno != EINTR) return failSystem("create", target, errno);
  }
  return failSystem("create", target, EEXIST);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status AtomicFile::commit() {
  if (::fsync(fd_.get()) != 0) return failSystem("fsync", temp_, errno);
  if (fd_.close() != 0) return failSystem("close", temp_, errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return failSystem("rename", temp_ + " " + target_, errno);
  temp_.clear();
  // Make the rename itself durable; the file is complete either way, so a failure here is ignored.
  if (auto dir = openFile(dirName(target_), O_RDONLY | O_DIRECTORY)) std::ignore = ::fsync(dir->get());
  return {};
}

std::optional<std::string_view> AtomicFileTarget(std::string_view name) {
  // "." + target (at least one character) + "." + the random letters
  if (name.size() < kRandomLetters + 3 || name.front() != '.') return std::nullopt;
  if (!IsRandStringRunes(name.substr(name.size() - kRandomLetters), kRandomLetters) ||
      name[name.size() - kRandomLetters - 1] != '.') {
    return std::nullopt;
  }
  return name.substr(1, name.size() - kRandomLetters - 2);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::create(path, newFileMode));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && ::fchmod(file.fd(), st.st_mode & 0777) != 0) {
      return failSystem("chmod", file.tempPath(), errno);
    }
  } else if (errno != ENOENT) {
    return failSystem("lstat", path, errno);
  }
  TRY(writeAll(file.fd(), data, file.tempPath()));
  return file.commit();
}

}  // namespace kolv::utils
