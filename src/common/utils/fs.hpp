// Small file-system operations over the POSIX calls, with errors in the "<operation> <path>: <reason>"
// form. Used wherever std::filesystem would hide the failing path or throw.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::utils {

class Reader;

// Creates `path` and every missing parent with `mode` (before the umask). An existing directory is
// fine; anything else in the way fails with "mkdir <path>: Not a directory" or the like.
Status mkdirAll(const std::string& path, mode_t mode);

// Removes `path` and everything below it without following links. A missing path is not an error.
Status removeAll(const std::string& path);

// Like removeAll, but first gives the owner full access to every directory in the way that this
// process owns, for trees it made itself or let untrusted code fill (an unpacked package, a stage's
// workspace may hold read-only directories). Links are never followed.
Status removeAllForce(const std::string& path);

// One entry met by walkTree: the open directory that holds it, its name there and its lstat.
struct TreeEntry {
  int dirFd;
  const char* name;
  const struct stat& st;
  std::size_t depth;           // directories between the walk's root and the one holding the entry
  const std::string& dirPath;  // the holding directory's path, for messages; empty for the root
  std::string path() const;
};

enum class WalkStep { Continue, SkipDir, Stop };

// What walkTree calls for the entries it meets; both calls may change the tree.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Meets every entry below the root, a directory before its contents. SkipDir leaves a directory
  // unopened; Stop ends the walk at once.
  virtual Result<WalkStep> visit(const TreeEntry& entry) = 0;
  // Meets a directory once everything below it was visited, with `fd` open on it; the root comes
  // last, as dirFd AT_FDCWD and its path as name.
  virtual Status leave(const TreeEntry& /*entry*/, int /*fd*/) { return {}; }
};

// Lists open directories with getdents64 into one buffer kept from directory to directory, so that a
// walk over a large tree reads each directory in a few calls and allocates nothing per entry.
class DirLister {
 public:
  DirLister();
  DirLister(const DirLister&) = delete;
  DirLister& operator=(const DirLister&) = delete;

  // Calls `each` with the name (NUL-terminated, valid during the call) and the d_type (DT_DIR,
  // DT_UNKNOWN, ...) of every entry of the directory open on `fd`, "." and ".." left out. The first
  // error of `each` ends the listing; a failed read ends it with "readdirent <path>: <reason>".
  Status list(int fd, std::string_view path,
              const std::function<Status(std::string_view name, unsigned char type)>& each);

 private:
  std::unique_ptr<char[]> buffer_;
};

// Opens the directory above the open directory `fd`, whose path is `path`, through "..", and fails
// with "<path> was moved while its tree was walked" unless that is `expected`, the directory a walk
// came down from. Walks climb back this way so that neither depth nor path length limits them.
Result<Fd> openParentDir(int fd, const struct stat& expected, const std::string& path);

// Walks the directory `root` depth first without following links. Descriptors are opened relative to
// the directory above and the walk climbs back through "..", so neither the depth of the tree nor the
// length of its paths matters, and only a few descriptors are open at any time.
Status walkTree(const std::string& root, TreeVisitor& visitor);

// Returns the sum of the sizes of the regular files below the directory `root`, every name of a
// hard-linked file counted, links not followed. Stops as soon as the sum passes `limit` and returns
// the sum so far, which is then more than `limit`.
Result<std::int64_t> sumRegularFileSizes(const std::string& root, std::int64_t limit);

// Opens a file, retrying on EINTR; the error reads "open <path>: <reason>".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Opens `name` relative to the open directory `dirFd` (or AT_FDCWD) like openFile; `path` names it in
// the error.
Result<Fd> openFileAt(int dirFd, const char* name, int flags, const std::string& path, mode_t mode = 0);

// Turns the open directory `dir` into a directory stream, which then owns the descriptor; `path`
// names it in the error ("open <path>: <reason>").
Result<DirPtr> openDirStream(Fd dir, std::string_view path);

// Returns the text of the symbolic link `name` in the directory `dirFd` (or AT_FDCWD), however long;
// an empty `name` reads the link that `dirFd` itself is open on (O_PATH | O_NOFOLLOW). The error
// reads "readlink <path>: <reason>".
Result<std::string> readLinkAt(int dirFd, const char* name, std::string_view path);

// Writes all of `data`, retrying short writes and EINTR. `path` names the file in the error. Once a
// termination signal has arrived it stops with an Interrupted error instead.
Status writeAll(int fd, std::string_view data, std::string_view path);

// Reads up to `size` bytes, retrying EINTR; 0 means end of file. Stops like writeAll on a termination signal.
Result<std::size_t> readSome(int fd, char* buffer, std::size_t size, std::string_view path);

// Reads `in` to its end through a fixed buffer and hands every piece to `write`; returns the bytes
// copied. The first error of either side ends the copy.
Result<std::int64_t> copyStream(Reader& in, const std::function<Status(std::string_view)>& write);

// The signature of copy_file_range(2), so that tests can stand in for the kernel.
using CopyRangeCall = ssize_t (*)(int, off64_t*, int, off64_t*, std::size_t, unsigned);

// Copies `in` from its offset to its end into `out` at its offset and returns the bytes copied.
// The kernel copies where it can (copy_file_range, which may share the blocks or copy them without
// passing them through this process); where it refuses (EXDEV, ENOSYS, EOPNOTSUPP, EINVAL or any
// other failure) or stops short of `size`, the size `in` had by its status (a pseudo-file's says
// nothing), the rest goes through copyStream with read and write, whose errors read
// "read <inPath>: ..." and "write <outPath>: ...". A kernel copy that stops short exactly at `size`
// is taken for the end: a file that grows meanwhile is copied as far as its size said. Stops like
// writeAll on a termination signal.
Result<std::int64_t> copyFileData(int in, int out, std::int64_t size, const std::string& inPath,
                                  std::string_view outPath, CopyRangeCall copyRange = ::copy_file_range);

// The current working directory.
Result<std::string> currentDir();

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on `fd`, waiting for it unless a termination
// signal comes first. `path` names the file in the error.
Status WaitForLock(int fd, int operation, const std::string& path);

// Names the type of file in `mode` (an st_mode value) as messages show it: "directory", "symbolic
// link", "named pipe", ...
std::string_view fileKind(mode_t mode);

// A regular file open for reading, with its status as of opening.
struct RegularFile {
  Fd fd;
  struct stat status {};
};

// Returns `path` with every symbolic link, "." and ".." resolved; fails as "realpath <path>: <reason>".
Result<std::string> realPath(const std::string& path);

// Opens `path` (following symbolic links) for reading without waiting on a FIFO or a device, and
// refuses anything but a regular file: a directory with "read <path>: Is a directory", as reading it
// would say, anything else with "<path>: not a regular file (named pipe)" or the like. The descriptor
// returned reads in blocking mode.
Result<RegularFile> openRegularFile(const std::string& path);

// Reads the whole regular file at `path`, opened as openRegularFile opens it; nothing when it holds
// more than `maxBytes`.
Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace kolv::utils
