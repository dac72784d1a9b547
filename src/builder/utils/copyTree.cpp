#include "builder/utils/copyTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/reader.hpp"

namespace kolv::builder::utils {

namespace {

constexpr mode_t kPermissionBits = 07777;  // rwx for all three classes plus setuid, setgid, sticky

// The root must be there; an entry below it that is gone by the time it is copied was removed
// after its directory was listed, and is skipped.
enum class Level { Root, Below };

bool vanished(int err, Level level) { return level == Level::Below && err == ENOENT; }

Status copyEntry(const std::string& src, const std::string& dst, Level level);

Result<std::vector<std::string>> sortedNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return failSystem("readdir", path, errno);
  std::sort(names.begin(), names.end());
  return names;
}

// Creates `dst`, or accepts a directory that is already there; a link there is not followed.
Status makeDir(const std::string& dst) {
  if (::mkdir(dst.c_str(), 0755) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return failSystem("mkdir", dst, err);
  struct stat st {};
  if (::lstat(dst.c_str(), &st) != 0) return failSystem("lstat", dst, errno);
  if (!S_ISDIR(st.st_mode)) return failSystem("mkdir", dst, EEXIST);
  return {};
}

Status copyDir(const std::string& src, const std::string& dst, mode_t mode, Level level) {
  kolv::utils::DirPtr dir(::opendir(src.c_str()));
  if (!dir) {
    if (vanished(errno, level)) return {};
    return failSystem("open", src, errno);
  }
  ASSIGN_OR_RETURN(const std::vector<std::string> names, sortedNames(dir.get(), src));
  dir.reset();

  TRY(makeDir(dst));
  for (const std::string& name : names) {
    TRY(copyEntry(kolv::utils::childPath(src, name), kolv::utils::childPath(dst, name), Level::Below));
  }
  // Only now: a source directory without write permission would otherwise refuse its own contents.
  if (::chmod(dst.c_str(), mode & kPermissionBits) != 0) return failSystem("chmod", dst, errno);
  return {};
}

Status copyFile(const std::string& src, const std::string& dst, mode_t mode, Level level) {
  Result<kolv::utils::Fd> in = kolv::utils::openFile(src, O_RDONLY | O_NOFOLLOW);
  if (!in) {
    if (vanished(in.error().errnum(), level)) return {};
    return fail(std::move(in).error());
  }
  ASSIGN_OR_RETURN(kolv::utils::Fd out, kolv::utils::openFile(dst, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return failSystem("stat", dst, errno);
  // A leftover pipe or device of that name opens as well; it is no place to write a file into.
  if (!S_ISREG(st.st_mode)) return failSystem("open", dst, EEXIST);

  if (::fchmod(out.get(), mode & kPermissionBits) != 0) return failSystem("chmod", dst, errno);
  kolv::utils::FdReader reader(in->get(), src);
  TRY(kolv::utils::copyStream(reader,
                              [&](std::string_view data) { return kolv::utils::writeAll(out.get(), data, dst); }));
  // Writing drops setuid and setgid for a process without the privilege to keep them: set again.
  if (::fchmod(out.get(), mode & kPermissionBits) != 0) return failSystem("chmod", dst, errno);
  if (out.close() != 0) return failSystem("close", dst, errno);
  return {};
}

Status copySymlink(const std::string& src, const std::string& dst, Level level) {
  Result<std::string> read = kolv::utils::readLinkAt(AT_FDCWD, src.c_str(), src);
  if (!read) {
    if (vanished(read.error().errnum(), level)) return {};
    return fail(std::move(read).error());
  }
  const std::string& target = *read;
  if (::symlink(target.c_str(), dst.c_str()) != 0) return fail(Error::system("symlink " + target, dst, errno));
  return {};
}

Status copyFifo(const std::string& dst, mode_t mode) {
  if (::mkfifo(dst.c_str(), mode & 0777) != 0) return failSystem("mkfifo", dst, errno);
  // mkfifo applies the umask; the copy carries the source's bits exactly.
  if (::chmod(dst.c_str(), mode & kPermissionBits) != 0) return failSystem("chmod", dst, errno);
  return {};
}

Status copyEntry(const std::string& src, const std::string& dst, Level level) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    if (vanished(errno, level)) return {};
    return failSystem("lstat", src, errno);
  }
  if (S_ISDIR(st.st_mode)) return copyDir(src, dst, st.st_mode, level);
  if (S_ISREG(st.st_mode)) return copyFile(src, dst, st.st_mode, level);
  if (S_ISLNK(st.st_mode)) return copySymlink(src, dst, level);
  if (S_ISFIFO(st.st_mode)) return copyFifo(dst, st.st_mode);
  return {};  // devices and sockets do not belong in a package
}

}  // namespace

Status CopyTree(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return failSystem("lstat", src, errno);
  if (S_ISDIR(st.st_mode)) {
    TRY(kolv::utils::mkdirAll(kolv::utils::dirName(dst), 0755));
  } else if (S_ISREG(st.st_mode)) {
    TRY(kolv::utils::mkdirAll(kolv::utils::dirName(dst), 0777));
  }
  return copyEntry(src, dst, Level::Root);
}

}  // namespace kolv::builder::utils
