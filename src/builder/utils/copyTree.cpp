#include "builder/utils/copyTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::utils {

namespace {

using kolv::utils::Fd;

constexpr mode_t kPermissionBits = 07777;  // rwx for all three classes plus setuid, setgid, sticky

// The root must be there; an entry below it that is gone by the time it is copied was removed
// after its directory was listed, and is skipped.
enum class Level { Root, Below };

bool vanished(int err, Level level) { return level == Level::Below && err == ENOENT; }

// One entry to copy: its name in the open source and destination directories (AT_FDCWD and the
// whole paths for the root), and the paths that name it in messages.
struct Place {
  int srcDir;
  const char* srcName;
  int dstDir;
  const char* dstName;
  const std::string& src;
  const std::string& dst;
};

// Creates the directory, or accepts one that is already there; a link there is not followed.
Status makeDir(const Place& at) {
  if (::mkdirat(at.dstDir, at.dstName, 0755) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return failSystem("mkdir", at.dst, err);
  struct stat st {};
  if (::fstatat(at.dstDir, at.dstName, &st, AT_SYMLINK_NOFOLLOW) != 0) return failSystem("lstat", at.dst, errno);
  if (!S_ISDIR(st.st_mode)) return failSystem("mkdir", at.dst, EEXIST);
  return {};
}

// Gives the destination the source's inode. A regular file already at the destination is replaced,
// never truncated: one left by an earlier run may itself share an inode with a source file.
bool linkFile(const Place& at) {
  if (::linkat(at.srcDir, at.srcName, at.dstDir, at.dstName, 0) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat old {};
  return ::fstatat(at.dstDir, at.dstName, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
         ::unlinkat(at.dstDir, at.dstName, 0) == 0 && ::linkat(at.srcDir, at.srcName, at.dstDir, at.dstName, 0) == 0;
}

Status copyFile(const Place& at, const struct stat& st, Level level, FileContent content) {
  Result<Fd> in = kolv::utils::openFileAt(at.srcDir, at.srcName, O_RDONLY | O_NOFOLLOW, at.src);
  if (!in) {
    if (vanished(in.error().errnum(), level)) return {};
    return fail(std::move(in).error());
  }
  // Where a link cannot be made (another file system, a link count at its limit, a kernel that
  // protects links), the content is copied.
  if (content == FileContent::Link && linkFile(at)) return {};
  // A file made here and now needs no looking at; a name already taken is opened as it is.
  Fd out(::openat(at.dstDir, at.dstName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) {
    ASSIGN_OR_RETURN(
        out, kolv::utils::openFileAt(at.dstDir, at.dstName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, at.dst, 0666));
    struct stat dstSt {};
    if (::fstat(out.get(), &dstSt) != 0) return failSystem("stat", at.dst, errno);
    // A leftover pipe or device of that name opens as well; it is no place to write a file into.
    if (!S_ISREG(dstSt.st_mode)) return failSystem("open", at.dst, EEXIST);
  }

  const mode_t mode = st.st_mode & kPermissionBits;
  if (::fchmod(out.get(), mode) != 0) return failSystem("chmod", at.dst, errno);
  TRY(kolv::utils::copyFileData(in->get(), out.get(), st.st_size, at.src, at.dst));
  // Writing drops setuid and setgid for a process without the privilege to keep them: set again.
  if ((mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(out.get(), mode) != 0) return failSystem("chmod", at.dst, errno);
  if (out.close() != 0) return failSystem("close", at.dst, errno);
  return {};
}

Status copySymlink(const Place& at, Level level) {
  Result<std::string> read = kolv::utils::readLinkAt(at.srcDir, at.srcName, at.src);
  if (!read) {
    if (vanished(read.error().errnum(), level)) return {};
    return fail(std::move(read).error());
  }
  const std::string& target = *read;
  if (::symlinkat(target.c_str(), at.dstDir, at.dstName) != 0) {
    return fail(Error::system("symlink " + target, at.dst, errno));
  }
  return {};
}

Status copyFifo(const Place& at, mode_t mode) {
  if (::mkfifoat(at.dstDir, at.dstName, mode & 0777) != 0) return failSystem("mkfifo", at.dst, errno);
  // mkfifo applies the umask; the copy carries the source's bits exactly.
  if (::fchmodat(at.dstDir, at.dstName, mode & kPermissionBits, 0) != 0) return failSystem("chmod", at.dst, errno);
  return {};
}

// A directory being copied: its names in order and what the way back up out of it needs.
struct Frame {
  std::string names;                // every entry name, each followed by a NUL
  std::vector<std::size_t> sorted;  // offsets of the names in byte order
  std::size_t next = 0;
  mode_t mode = 0;  // the source directory's, given to the copy once its contents are in
  struct stat srcSt {};
  struct stat dstSt {};  // where ".." must lead back to on each side from the level below
  std::size_t srcPathSize = 0;
  std::size_t dstPathSize = 0;  // of the paths above, to return to
};

// Copies a directory depth first, reaching every entry through the open source and destination
// directories that hold it. Directories are opened relative to the ones above without following
// links, and the copy climbs back through "..", so neither depth nor path length limits it and two
// directories are open at a time. Frames keep their allocations from one directory to the next.
class DirCopier {
 public:
  explicit DirCopier(FileContent content) : content_(content) {}

  Status run(const std::string& src, const std::string& dst, mode_t mode);

 private:
  // Lists the directory `at` names (the paths already name it) and creates its copy. One with
  // entries becomes the current directory (true); an empty one is finished at once (false), so that
  // the way back up never needs to search it. False too when it vanished.
  Result<bool> enter(const Place& at, mode_t mode, Level level);
  // Copies the entry `name` of the current directories; a directory is entered, not copied yet.
  Status copyEntry(const char* name);

  FileContent content_;
  kolv::utils::DirLister lister_;
  std::deque<Frame> frames_;  // by depth; a deque, so that a frame stays put while one is added
  std::size_t depth_ = 0;
  Fd src_;
  Fd dst_;
  std::string srcPath_;
  std::string dstPath_;
};

Result<bool> DirCopier::enter(const Place& at, mode_t mode, Level level) {
  const int noFollow = level == Level::Root ? 0 : O_NOFOLLOW;
  Result<Fd> src = kolv::utils::openFileAt(at.srcDir, at.srcName, O_RDONLY | O_DIRECTORY | noFollow, at.src);
  if (!src) {
    if (vanished(src.error().errnum(), level)) return false;
    return fail(std::move(src).error());
  }
  const std::size_t depth = level == Level::Root ? 0 : depth_ + 1;
  if (frames_.size() == depth) frames_.emplace_back();
  Frame& frame = frames_[depth];
  frame.names.clear();
  frame.sorted.clear();
  frame.next = 0;
  frame.mode = mode;
  const Status listed = lister_.list(src->get(), at.src, [&](std::string_view name, unsigned char) -> Status {
    frame.sorted.push_back(frame.names.size());
    frame.names.append(name);
    frame.names.push_back('\0');
    return {};
  });
  // The copier's messages have always named this read "readdir".
  if (!listed) return failSystem("readdir", at.src, listed.error().errnum());

  TRY(makeDir(at));
  ASSIGN_OR_RETURN(Fd dst, kolv::utils::openFileAt(at.dstDir, at.dstName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, at.dst));
  if (frame.sorted.empty()) {
    if (::fchmod(dst.get(), mode & kPermissionBits) != 0) return failSystem("chmod", at.dst, errno);
    return false;
  }
  const char* names = frame.names.data();
  std::sort(frame.sorted.begin(), frame.sorted.end(), [names](std::size_t a, std::size_t b) {
    return std::string_view(names + a) < std::string_view(names + b);
  });
  if (::fstat(src->get(), &frame.srcSt) != 0) return failSystem("stat", at.src, errno);
  if (::fstat(dst.get(), &frame.dstSt) != 0) return failSystem("stat", at.dst, errno);
  src_ = std::move(*src);
  dst_ = std::move(dst);
  depth_ = depth;
  return true;
}

Status DirCopier::copyEntry(const char* name) {
  const Place at{src_.get(), name, dst_.get(), name, srcPath_, dstPath_};
  struct stat st {};
  if (::fstatat(at.srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (vanished(errno, Level::Below)) return {};
    return failSystem("lstat", at.src, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    TRY(enter(at, st.st_mode, Level::Below));
    return {};
  }
  if (S_ISREG(st.st_mode)) return copyFile(at, st, Level::Below, content_);
  if (S_ISLNK(st.st_mode)) return copySymlink(at, Level::Below);
  if (S_ISFIFO(st.st_mode)) return copyFifo(at, st.st_mode);
  return {};  // devices and sockets do not belong in a package
}

Status DirCopier::run(const std::string& src, const std::string& dst, mode_t mode) {
  srcPath_ = src;
  dstPath_ = dst;
  ASSIGN_OR_RETURN(const bool entered,
                   enter(Place{AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), srcPath_, dstPath_}, mode, Level::Root));
  if (!entered) return {};  // empty, and finished
  for (;;) {
    Frame& frame = frames_[depth_];
    if (frame.next < frame.sorted.size()) {
      const char* name = frame.names.data() + frame.sorted[frame.next++];
      const std::size_t srcSize = srcPath_.size();
      const std::size_t dstSize = dstPath_.size();
      kolv::utils::appendChild(srcPath_, name);
      kolv::utils::appendChild(dstPath_, name);
      const std::size_t depth = depth_;
      TRY(copyEntry(name));
      if (depth_ != depth) {  // entered a directory: the paths stay until it is left
        frames_[depth_].srcPathSize = srcSize;
        frames_[depth_].dstPathSize = dstSize;
      } else {
        srcPath_.resize(srcSize);
        dstPath_.resize(dstSize);
      }
      continue;
    }
    // Only now: a source directory without write permission would otherwise refuse its own
    // contents. The way up is opened first, as the mode may deny the search that ".." needs.
    if (depth_ == 0) {
      if (::fchmod(dst_.get(), frame.mode & kPermissionBits) != 0) return failSystem("chmod", dstPath_, errno);
      return {};
    }
    const Frame& above = frames_[depth_ - 1];
    ASSIGN_OR_RETURN(Fd srcParent, kolv::utils::openParentDir(src_.get(), above.srcSt, srcPath_));
    ASSIGN_OR_RETURN(Fd dstParent, kolv::utils::openParentDir(dst_.get(), above.dstSt, dstPath_));
    if (::fchmod(dst_.get(), frame.mode & kPermissionBits) != 0) return failSystem("chmod", dstPath_, errno);
    src_ = std::move(srcParent);
    dst_ = std::move(dstParent);
    srcPath_.resize(frame.srcPathSize);
    dstPath_.resize(frame.dstPathSize);
    --depth_;
  }
}

}  // namespace

Status CopyTree(const std::string& src, const std::string& dst, FileContent content) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return failSystem("lstat", src, errno);
  if (S_ISDIR(st.st_mode)) {
    TRY(kolv::utils::mkdirAll(kolv::utils::dirName(dst), 0755));
    DirCopier copier(content);
    return copier.run(src, dst, st.st_mode);
  }
  const Place at{AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), src, dst};
  if (S_ISREG(st.st_mode)) {
    TRY(kolv::utils::mkdirAll(kolv::utils::dirName(dst), 0777));
    return copyFile(at, st, Level::Root, content);
  }
  if (S_ISLNK(st.st_mode)) return copySymlink(at, Level::Root);
  if (S_ISFIFO(st.st_mode)) return copyFifo(at, st.st_mode);
  return {};
}

}  // namespace kolv::builder::utils
