#include "common/utils/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <tuple>
#include <vector>

#include "common/global/interrupt.hpp"
#include "common/utils/path.hpp"

namespace kolv::utils {

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failSystem("mkdir", path, ENOTDIR);
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    TRY(mkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; a directory there is what we wanted.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failSystem("mkdir", path, err);
  }
  return {};
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Status removeTree(const std::string& path, bool force) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failSystem("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failSystem("unlink", path, errno);
    return {};
  }
  // A directory without owner rwx (an unpacked package may hold one) could not be emptied; when the
  // caller owns the whole tree, it is opened up first since it is going away anyway.
  if (force && (st.st_mode & S_IRWXU) != S_IRWXU) std::ignore = ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::vector<std::string> children;
  {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return failSystem("open", path, errno);
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") children.emplace_back(name);
    }
    if (errno != 0) return failSystem("readdirent", path, errno);
  }
  for (const std::string& child : children) {
    TRY(removeTree(path + "/" + child, force));
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return failSystem("unlinkat", path, errno);
  return {};
}

}  // namespace

Status removeAll(const std::string& path) { return removeTree(path, false); }

Status removeAllForce(const std::string& path) { return removeTree(path, true); }

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failSystem("open", path, errno);
  return Fd(fd);
}

// Both loops below are where a run's bytes flow, so they are where a termination signal stops it.
Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    TRY(global::CheckInterrupted());
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failSystem("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> readSome(int fd, char* buffer, std::size_t size, std::string_view path) {
  for (;;) {
    TRY(global::CheckInterrupted());
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failSystem("read", path, errno);
  }
}

Result<std::string> readFile(const std::string& path) {
  ASSIGN_OR_RETURN(Fd fd, openFile(path, O_RDONLY));
  std::string contents;
  char buffer[16384];
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, readSome(fd.get(), buffer, sizeof buffer, path));
    if (n == 0) break;
    contents.append(buffer, n);
  }
  return contents;
}

Result<std::string> currentDir() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return fail(Error::system("getwd", errno));
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace kolv::utils
