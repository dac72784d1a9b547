#include "common/utils/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "common/global/interrupt.hpp"
#include "common/utils/path.hpp"
#include "common/utils/reader.hpp"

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

Result<Fd> openDirAt(int dirFd, const char* name, const std::string& path) {
  return openFileAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, path);
}

// The names in the open directory `fd`, read through a descriptor of their own so that reading
// starts at the beginning and `fd` stays usable.
Result<std::vector<std::string>> listNames(int fd, const std::string& path) {
  ASSIGN_OR_RETURN(const Fd own, openDirAt(fd, ".", path));
  std::vector<std::string> names;
  DirLister lister;
  TRY(lister.list(own.get(), path, [&](std::string_view name, unsigned char) -> Status {
    names.emplace_back(name);
    return {};
  }));
  return names;
}

// A directory the walk is in: what is left to enter below it.
struct Frame {
  std::string name;  // in the directory above
  struct stat st;
  std::vector<std::string> subdirs;
  std::size_t next = 0;
  std::size_t parentPathSize = 0;
};

// Visits the entries of the open directory `fd` and collects the subdirectories to enter. Returns
// false when the visitor stops the walk.
Result<bool> visitEntries(int fd, std::size_t depth, const std::string& dirPath, TreeVisitor& visitor,
                          std::vector<std::string>& subdirs) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, listNames(fd, dirPath));
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return failSystem("lstat", childPath(dirPath, name), errno);
    }
    ASSIGN_OR_RETURN(const WalkStep step, visitor.visit(TreeEntry{fd, name.c_str(), st, depth, dirPath}));
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::Continue && S_ISDIR(st.st_mode)) subdirs.push_back(std::move(name));
  }
  return true;
}

// Gives the owner rwx on the directory `name` in `dirFd` when this process owns it and it lacks them:
// a directory going away anyway must be listed and emptied first. Others' directories are left as
// they are. AT_SYMLINK_NOFOLLOW: a link put in its place meanwhile is not followed.
void openUpDir(int dirFd, const char* name, const struct stat& st) {
  if ((st.st_mode & S_IRWXU) == S_IRWXU || st.st_uid != ::geteuid()) return;
  // A failure shows up as the removal's own error just after.
  std::ignore = ::fchmodat(dirFd, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

class Remover : public TreeVisitor {
 public:
  explicit Remover(bool force) : force_(force) {}

  Result<WalkStep> visit(const TreeEntry& entry) override {
    if (S_ISDIR(entry.st.st_mode)) {
      if (force_) openUpDir(entry.dirFd, entry.name, entry.st);
      return WalkStep::Continue;
    }
    if (::unlinkat(entry.dirFd, entry.name, 0) != 0 && errno != ENOENT) {
      return failSystem("unlink", entry.path(), errno);
    }
    return WalkStep::Continue;
  }

  Status leave(const TreeEntry& entry, int /*fd*/) override {
    if (::unlinkat(entry.dirFd, entry.name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return failSystem("unlinkat", entry.path(), errno);
    }
    return {};
  }

 private:
  bool force_;
};

class SizeSum : public TreeVisitor {
 public:
  explicit SizeSum(std::int64_t limit) : limit_(limit) {}

  Result<WalkStep> visit(const TreeEntry& entry) override {
    if (!S_ISREG(entry.st.st_mode)) return WalkStep::Continue;
    const std::int64_t size = entry.st.st_size;
    sum_ =
        size > std::numeric_limits<std::int64_t>::max() - sum_ ? std::numeric_limits<std::int64_t>::max() : sum_ + size;
    return sum_ > limit_ ? WalkStep::Stop : WalkStep::Continue;
  }

  std::int64_t sum() const { return sum_; }

 private:
  std::int64_t limit_;
  std::int64_t sum_ = 0;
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
  if (force) openUpDir(AT_FDCWD, path.c_str(), st);
  Remover remover(force);
  return walkTree(path, remover);
}

}  // namespace

std::string TreeEntry::path() const { return childPath(dirPath, name); }

namespace {
// Room for a few hundred entries per call; glibc's own directory streams read this much.
constexpr std::size_t kDirBufferSize = std::size_t{32} * 1024;
}  // namespace

DirLister::DirLister() : buffer_(std::make_unique_for_overwrite<char[]>(kDirBufferSize)) {}

Status DirLister::list(int fd, std::string_view path,
                       const std::function<Status(std::string_view name, unsigned char type)>& each) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer_.get(), kDirBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failSystem("readdirent", path, errno);
    }
    if (n == 0) return {};
    // The kernel lays the records out 8-byte aligned from the start of the (new[]-aligned) buffer.
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(n);) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      TRY(each(name, entry->d_type));
    }
  }
}

Result<Fd> openParentDir(int fd, const struct stat& expected, const std::string& path) {
  const std::string parentPath = childPath(path, "..");
  ASSIGN_OR_RETURN(Fd parent, openFileAt(fd, "..", O_RDONLY | O_DIRECTORY, parentPath));
  struct stat st {};
  if (::fstat(parent.get(), &st) != 0) return failSystem("stat", parentPath, errno);
  if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
    return failf("{} was moved while its tree was walked", path);
  }
  return parent;
}

Status walkTree(const std::string& root, TreeVisitor& visitor) {
  ASSIGN_OR_RETURN(Fd current, openDirAt(AT_FDCWD, root.c_str(), root));
  std::vector<Frame> stack(1);
  if (::fstat(current.get(), &stack[0].st) != 0) return failSystem("stat", root, errno);
  std::string dirPath = root;
  ASSIGN_OR_RETURN(bool goOn, visitEntries(current.get(), 0, dirPath, visitor, stack[0].subdirs));
  while (goOn) {
    Frame& top = stack.back();
    if (top.next < top.subdirs.size()) {
      Frame child{.name = std::move(top.subdirs[top.next++]),
                  .st = {},
                  .subdirs = {},
                  .next = 0,
                  .parentPathSize = dirPath.size()};
      // The path grows and shrinks in place: deep trees must not cost a copy of it per step.
      appendChild(dirPath, child.name);
      ASSIGN_OR_RETURN(Fd fd, openDirAt(current.get(), child.name.c_str(), dirPath));
      if (::fstat(fd.get(), &child.st) != 0) return failSystem("stat", dirPath, errno);
      current = std::move(fd);
      stack.push_back(std::move(child));
      ASSIGN_OR_RETURN(goOn, visitEntries(current.get(), stack.size() - 1, dirPath, visitor, stack.back().subdirs));
      continue;
    }
    if (stack.size() == 1) {
      const std::string noParent;
      return visitor.leave(TreeEntry{AT_FDCWD, root.c_str(), top.st, 0, noParent}, current.get());
    }
    ASSIGN_OR_RETURN(Fd parent, openParentDir(current.get(), stack[stack.size() - 2].st, dirPath));
    dirPath.resize(top.parentPathSize);
    TRY(visitor.leave(TreeEntry{parent.get(), top.name.c_str(), top.st, stack.size() - 2, dirPath}, current.get()));
    stack.pop_back();
    current = std::move(parent);
  }
  return {};
}

Result<std::int64_t> sumRegularFileSizes(const std::string& root, std::int64_t limit) {
  SizeSum sum(limit);
  TRY(walkTree(root, sum));
  return sum.sum();
}

Status removeAll(const std::string& path) { return removeTree(path, false); }

Status removeAllForce(const std::string& path) { return removeTree(path, true); }

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  return openFileAt(AT_FDCWD, path.c_str(), flags, path, mode);
}

Result<Fd> openFileAt(int dirFd, const char* name, int flags, const std::string& path, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failSystem("open", path, errno);
  return Fd(fd);
}

Result<DirPtr> openDirStream(Fd dir, std::string_view path) {
  DirPtr stream(::fdopendir(dir.get()));
  if (!stream) return failSystem("open", path, errno);
  dir.release();  // closed with the stream
  return stream;
}

Result<std::string> readLinkAt(int dirFd, const char* name, std::string_view path) {
  // Linux keeps link texts below PATH_MAX, but other file systems need not: the buffer grows until
  // the text is known whole, i.e. shorter than the room given.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
    if (n < 0) return failSystem("readlink", path, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<std::int64_t> copyStream(Reader& in, const std::function<Status(std::string_view)>& write) {
  // A file's content passes through in pieces of this size.
  std::array<char, std::size_t{64} * 1024> buffer;
  std::int64_t copied = 0;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, in.read(buffer));
    if (n == 0) return copied;
    TRY(write(std::string_view(buffer.data(), n)));
    copied += static_cast<std::int64_t>(n);
  }
}

Result<std::int64_t> copyFileData(int in, int out, std::int64_t size, const std::string& inPath,
                                  std::string_view outPath, CopyRangeCall copyRange) {
  // Large enough that a big file takes few calls, small enough that a termination signal is seen soon.
  constexpr std::size_t kRangeChunk = std::size_t{16} << 20;
  std::int64_t copied = 0;
  // An empty file (or a pseudo-file, whose size is 0) is left to read, which tells the truth in one call.
  while (size > 0) {
    TRY(global::CheckInterrupted());
    const ssize_t n = copyRange(in, nullptr, out, nullptr, kRangeChunk, 0);
    if (n > 0) {
      copied += n;
      // A copy that stopped short exactly where the size says the file ends met the end of the file:
      // asking again would only copy nothing.
      if (copied == size && static_cast<std::size_t>(n) < kRangeChunk) return copied;
      continue;
    }
    if (n == 0 && copied >= size) return copied;
    if (n < 0 && errno == EINTR) continue;
    // Refused, or nothing where the size promised more. Both offsets stand after what was copied, so
    // the plain loop goes on from there, and a lasting failure is reported by the side that has it.
    break;
  }
  FdReader reader(in, inPath);
  ASSIGN_OR_RETURN(const std::int64_t rest,
                   copyStream(reader, [&](std::string_view data) { return writeAll(out, data, outPath); }));
  return copied + rest;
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

Result<std::string> currentDir() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return fail(Error::system("getwd", errno));
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

std::string_view fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown file type";
}

Status WaitForLock(int fd, int operation, const std::string& path) {
  for (;;) {
    TRY(global::CheckInterrupted());
    if (::flock(fd, operation) == 0) return {};
    if (errno != EINTR) return failSystem("lock", path, errno);
  }
}

Result<std::string> realPath(const std::string& path) {
  std::array<char, PATH_MAX> buffer{};
  if (::realpath(path.c_str(), buffer.data()) == nullptr) return failSystem("realpath", path, errno);
  return std::string(buffer.data());
}

Result<RegularFile> openRegularFile(const std::string& path) {
  // A plain open of a FIFO waits for a writer, and some devices wait too; O_NONBLOCK makes the open
  // return at once so that the type can be checked on the descriptor itself.
  ASSIGN_OR_RETURN(Fd fd, openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  RegularFile file{.fd = std::move(fd)};
  if (::fstat(file.fd.get(), &file.status) != 0) return failSystem("stat", path, errno);
  if (S_ISDIR(file.status.st_mode)) return failSystem("read", path, EISDIR);
  if (!S_ISREG(file.status.st_mode)) return failf("{}: not a regular file ({})", path, fileKind(file.status.st_mode));
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failSystem("fcntl", path, errno);
  return file;
}

Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t maxBytes) {
  ASSIGN_OR_RETURN(const RegularFile file, openRegularFile(path));
  if (file.status.st_size > static_cast<off_t>(maxBytes)) return std::nullopt;
  std::string contents;
  char buffer[16384];
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, readSome(file.fd.get(), buffer, sizeof buffer, path));
    if (n == 0) return contents;
    // The file may have grown since it was opened.
    if (n > maxBytes - contents.size()) return std::nullopt;
    contents.append(buffer, n);
  }
}

}  // namespace kolv::utils
