#include "repo/utils/scratchDir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/random.hpp"

namespace kolv::repo::utils {

namespace {

constexpr std::size_t kNameLetters = 10;
constexpr int kNameAttempts = 100;

std::string tempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// The shared "kolv" directory must be ours: anyone who controls it could swap or read what we unpack.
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

}  // namespace

Result<ScratchDir> ScratchDir::Create() {
  const std::string base = kolv::utils::cleanPath(tempBase());
  TRY(kolv::utils::mkdirAll(base, 0755));
  const std::string parent = kolv::utils::joinPath({base, "kolv"});
  TRY(ensurePrivateParent(parent));
  for (int attempt = 1;; ++attempt) {
    std::string path = kolv::utils::joinPath({parent, kolv::utils::RandStringRunes(kNameLetters)});
    if (::mkdir(path.c_str(), 0700) == 0) return ScratchDir(std::move(path));
    if (errno != EEXIST || attempt == kNameAttempts) return failSystem("mkdir", path, errno);
  }
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) std::ignore = kolv::utils::removeAllForce(path_);  // best effort: the run already failed
}

Status ScratchDir::Remove() {
  TRY(kolv::utils::removeAllForce(path_));
  path_.clear();
  return {};
}

}  // namespace kolv::repo::utils
