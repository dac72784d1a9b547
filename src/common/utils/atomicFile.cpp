// The temporary file is created with O_EXCL and the requested mode, so the kernel applies the umask
// (or a default ACL) exactly as it would for the target itself; only an existing target's mode is
// copied over explicitly.
#include "common/utils/atomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/random.hpp"

namespace kolv::utils {

namespace {

constexpr int kTempNameAttempts = 100;

// Unlinks the temporary file on every way out, unless the rename has made it the target.
class TempFileRemover {
 public:
  explicit TempFileRemover(const std::string& path) : path_(path) {}
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;
  ~TempFileRemover() {
    if (armed_) ::unlink(path_.c_str());
  }
  void disarm() { armed_ = false; }

 private:
  const std::string& path_;
  bool armed_ = true;
};

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  // The temporary file must be in the target's directory: rename is atomic only within one file system.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string tmp;
  Fd fd;
  for (int attempt = 1;; ++attempt) {
    tmp = dir + "." + name + ".tmp-" + RandStringRunes(10);
    auto opened = openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, newFileMode);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (!opened.error().is(EEXIST) || attempt == kTempNameAttempts) return fail(std::move(opened).error());
  }
  TempFileRemover remover(tmp);

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && ::fchmod(fd.get(), st.st_mode & 0777) != 0) return failSystem("chmod", tmp, errno);
  } else if (errno != ENOENT) {
    return failSystem("lstat", path, errno);
  }

  TRY(writeAll(fd.get(), data, tmp));
  if (::fsync(fd.get()) != 0) return failSystem("fsync", tmp, errno);
  if (fd.close() != 0) return failSystem("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failSystem("rename", tmp + " " + path, errno);
  remover.disarm();
  return {};
}

}  // namespace kolv::utils
