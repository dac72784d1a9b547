#include "common/tarUtils/tar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "common/global/interrupt.hpp"
#include "common/tarUtils/gzipWriter.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"

namespace kolv::tarutils {

namespace {

// Every regular file's content passes through one buffer of this size, in as few reads as that allows.
constexpr std::size_t kContentBufferSize = std::size_t{256} * 1024;

// One name of a directory as a place in the archive's order: the entry itself, or, for a
// directory, everything below it, whose paths all start with the name and a "/".
struct Item {
  std::size_t offset;  // of the name in Level::names
  std::size_t size;
  unsigned char type;  // as the directory listing gives it (DT_REG, DT_UNKNOWN, ...)
  bool below;
};

// The byte at `i` of the path an item stands for, as far as the directory goes: the name, then a
// "/" for the items below it; -1 past the end.
int keyByte(std::string_view name, bool below, std::size_t i) {
  if (i < name.size()) return static_cast<unsigned char>(name[i]);
  return below && i == name.size() ? '/' : -1;
}

// Whether `a` comes before `b` when the items stand for their paths. So "a", "a-b" and "a.c" all come
// before "a/x", as '-' and '.' sort before '/', and the whole walk yields the byte order of the full
// paths without ever holding them.
bool comesBefore(std::string_view names, const Item& a, const Item& b) {
  const std::string_view x = names.substr(a.offset, a.size);
  const std::string_view y = names.substr(b.offset, b.size);
  const std::size_t common = std::min(x.size(), y.size());
  if (const int c = x.substr(0, common).compare(y.substr(0, common)); c != 0) return c < 0;
  for (std::size_t i = common;; ++i) {
    const int p = keyByte(x, a.below, i);
    const int q = keyByte(y, b.below, i);
    if (p != q) return p < q;
    if (p < 0) return false;
  }
}

// A directory on the walk's way down, with its items in order.
struct Level {
  std::string names;  // every entry name, each followed by a NUL for the calls that take it
  std::vector<Item> items;
  std::size_t next = 0;
  std::size_t pathSize = 0;  // of the path above, to return to
  struct stat st {};         // where ".." must lead back to from the level below
};

// Visits every entry below a root in the archive's order, reaching each through the open directory
// that holds it. Each directory is opened once, relative to the one above and without following a
// link (only the root may be a link), and the walk climbs back through "..", so neither the depth
// of the tree nor the length of its paths matters and one directory is open at a time. Memory is
// the names of the directories on the way down; they stay allocated from one directory to the next.
class ArchiveWalk {
 public:
  // Called with the holding directory, the entry's name in it and its type as listed, its path
  // ("<root>/<relative name>", for messages) and its relative name, the archive's name for it.
  using Visit = std::function<Status(int dirFd, const char* name, unsigned char type, const std::string& path,
                                     std::string_view relative)>;

  Status run(const std::string& root, const Visit& visit);

 private:
  Status list(int fd, Level& level);

  utils::DirLister lister_;
  std::deque<Level> levels_;  // by depth; a deque, so that a level stays put while one is added
  std::string path_;
};

Status ArchiveWalk::run(const std::string& root, const Visit& visit) {
  ASSIGN_OR_RETURN(utils::Fd current, utils::openFile(root, O_RDONLY | O_DIRECTORY));
  path_ = root;
  // The relative name is the tail of the path, which childPath joins to the root with a "/" unless
  // the root ends in one.
  const std::size_t relativeStart = root.empty() || root.ends_with('/') ? root.size() : root.size() + 1;
  if (levels_.empty()) levels_.emplace_back();
  if (::fstat(current.get(), &levels_[0].st) != 0) return failSystem("stat", root, errno);
  TRY(list(current.get(), levels_[0]));
  std::size_t depth = 0;
  for (;;) {
    Level& level = levels_[depth];
    if (level.next == level.items.size()) {
      if (depth == 0) return {};
      ASSIGN_OR_RETURN(utils::Fd parent, utils::openParentDir(current.get(), levels_[depth - 1].st, path_));
      path_.resize(level.pathSize);
      current = std::move(parent);
      --depth;
      continue;
    }
    const Item item = level.items[level.next++];
    const char* name = level.names.data() + item.offset;
    const std::size_t pathSize = path_.size();
    utils::appendChild(path_, std::string_view(name, item.size));
    if (!item.below) {
      const Status visited =
          visit(current.get(), name, item.type, path_, std::string_view(path_).substr(relativeStart));
      path_.resize(pathSize);
      TRY(visited);
      continue;
    }
    ASSIGN_OR_RETURN(utils::Fd child,
                     utils::openFileAt(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, path_));
    if (levels_.size() == depth + 1) levels_.emplace_back();
    Level& below = levels_[depth + 1];
    TRY(list(child.get(), below));
    // An empty directory is not entered, so the way back up never needs to search it: one that
    // may be read but not searched is archived as before.
    if (below.items.empty()) {
      path_.resize(pathSize);
      continue;
    }
    below.pathSize = pathSize;
    if (::fstat(child.get(), &below.st) != 0) return failSystem("stat", path_, errno);
    current = std::move(child);
    ++depth;
  }
}

// Reads the names of the directory open on `fd` (at path_) into `level`, in the archive's order.
Status ArchiveWalk::list(int fd, Level& level) {
  level.names.clear();
  level.items.clear();
  level.next = 0;
  TRY(lister_.list(fd, path_, [&](std::string_view name, unsigned char type) -> Status {
    const std::size_t offset = level.names.size();
    level.names.append(name);
    level.names.push_back('\0');
    bool directory = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, level.names.c_str() + offset, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failSystem("lstat", utils::childPath(path_, name), errno);
      }
      directory = S_ISDIR(st.st_mode);
    }
    level.items.push_back(Item{offset, name.size(), type, false});
    if (directory) level.items.push_back(Item{offset, name.size(), type, true});
    return {};
  }));
  std::sort(level.items.begin(), level.items.end(),
            [&names = level.names](const Item& a, const Item& b) { return comesBefore(names, a, b); });
  return {};
}

// Returns `path` relative to `root`, both cleaned lexically; "." for the root itself.
Result<std::string> relativePath(const std::string& root, const std::string& path) {
  const std::string base = utils::cleanPath(root);
  std::string target = utils::cleanPath(path);
  if (target == base) return std::string(".");
  if (base == ".") {
    if (target.starts_with('/') || target == ".." || target.starts_with("../")) {
      return failf("{} is not below {}", path, root);
    }
    return target;
  }
  const std::string prefix = base == "/" ? base : base + "/";
  if (!target.starts_with(prefix)) return failf("{} is not below {}", path, root);
  return target.substr(prefix.size());
}

// Maps a file type to its entry type. Fifos and devices are known here and refused by the caller;
// sockets and anything else cannot be described at all.
Result<EntryType> entryTypeOf(mode_t mode, std::string_view name) {
  switch (mode & S_IFMT) {
    case S_IFREG: return EntryType::Regular;
    case S_IFDIR: return EntryType::Directory;
    case S_IFLNK: return EntryType::Symlink;
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK: return failf("cannot archive {}: unsupported file type {}", name, utils::modeString(mode & S_IFMT));
    case S_IFSOCK: return failf("tar header for {}: sockets cannot be archived", name);
    default: return failf("tar header for {}: unknown file type {:o}", name, mode & S_IFMT);
  }
}

// Writes entries one after another, reusing its header and content buffer for each.
class EntryWriter {
 public:
  EntryWriter(TarWriter& writer, std::chrono::sys_seconds mtime)
      : writer_(writer), mtime_(mtime), buffer_(std::make_unique_for_overwrite<char[]>(kContentBufferSize)) {}

  // Writes the entry `name` in `dirFd` (or AT_FDCWD), whose lstat is `st`; `path` names it in
  // messages about the file, `relative` in the archive and in messages about the entry. A regular
  // file's content is read from `content` when it is open already.
  Status write(int dirFd, const char* name, const struct stat& st, const std::string& path, std::string_view relative,
               utils::Fd content = {});

 private:
  Status copyContent(utils::Fd fd, const std::string& path, std::string_view relative);

  TarWriter& writer_;
  std::chrono::sys_seconds mtime_;
  TarHeader header_;
  std::unique_ptr<char[]> buffer_;
};

Status EntryWriter::write(int dirFd, const char* name, const struct stat& st, const std::string& path,
                          std::string_view relative, utils::Fd content) {
  header_.linkName.clear();
  if (S_ISLNK(st.st_mode)) {
    ASSIGN_OR_RETURN(header_.linkName, utils::readLinkAt(dirFd, name, path));
  }
  ASSIGN_OR_RETURN(header_.type, entryTypeOf(st.st_mode, relative));
  header_.mode = st.st_mode & 07777;
  header_.mtime = mtime_.time_since_epoch().count();
  header_.name.assign(relative);
  header_.size = 0;
  switch (header_.type) {
    case EntryType::Directory:
      while (header_.name.ends_with('/')) header_.name.pop_back();
      header_.name += '/';
      break;
    case EntryType::Symlink: break;
    case EntryType::Regular: header_.size = st.st_size; break;
  }
  TRY(writer_.writeHeader(header_));
  if (header_.type != EntryType::Regular) return {};
  if (!content) {
    ASSIGN_OR_RETURN(content, utils::openFileAt(dirFd, name, O_RDONLY | O_NOFOLLOW, path));
  }
  return copyContent(std::move(content), path, relative);
}

Status EntryWriter::copyContent(utils::Fd fd, const std::string& path, std::string_view relative) {
  const std::int64_t size = header_.size;
  std::int64_t copied = 0;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, utils::readSome(fd.get(), buffer_.get(), kContentBufferSize, path));
    if (n == 0) break;
    // A file that grew is refused by the writer as soon as the surplus arrives.
    TRY(writer_.write(std::string_view(buffer_.get(), n)));
    copied += static_cast<std::int64_t>(n);
    // A read that came back short exactly where the size says the file ends met the end of the file:
    // asking again would only read nothing.
    if (n < kContentBufferSize && copied == size) break;
  }
  if (fd.close() != 0) return failSystem("close", path, errno);
  if (copied < size) return failf("{} changed size while being archived", relative);
  return {};
}

// Writes the entry the walk met. A file listed as regular is opened first and examined through its
// descriptor, which spares a second lookup of its name and takes the size from the file then read.
// Should it be something else by now, or not open, it is examined by name as any other entry is,
// and that tells what is wrong.
Status archiveEntry(EntryWriter& entries, int dirFd, const char* name, unsigned char type, const std::string& path,
                    std::string_view relative) {
  TRY(global::CheckInterrupted());  // empty files and directories write nothing until a buffer fills
  struct stat st {};
  if (type == DT_REG) {
    utils::Fd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      return entries.write(dirFd, name, st, path, relative, std::move(fd));
    }
  }
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failSystem("lstat", path, errno);
  return entries.write(dirFd, name, st, path, relative);
}

}  // namespace

Status Tar(const std::string& source, const std::vector<Sink*>& sinks, const PackOptions& options) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    const int err = errno;
    return fail(Error(fmt::format("unable to tar files - {}", Error::system("stat", source, err).message()),
                      ErrorKind::System, err));
  }
  if (!S_ISDIR(st.st_mode)) return failf("unable to tar files - {} is not a directory", source);

  ASSIGN_OR_RETURN(const std::unique_ptr<GzipWriter> gzip, GzipWriter::open(sinks, options.workers));
  TarWriter writer(*gzip);
  const auto writeEntries = [&]() -> Status {
    EntryWriter entries(writer, options.archiveTime);
    ArchiveWalk walk;
    return walk.run(
        source, [&](int dirFd, const char* name, unsigned char type, const std::string& path,
                    std::string_view relative) { return archiveEntry(entries, dirFd, name, type, path, relative); });
  };
  const Status written = writeEntries();
  // Both layers are finished on every way out, so a failed archive still ends as well as it can.
  const Status closed = writer.close();
  const Status finished = gzip->finish();
  if (!written) return written;
  if (!closed) return closed;
  return finished;
}

Result<std::vector<std::string>> collectPaths(const std::string& root) {
  std::vector<std::string> paths;
  ArchiveWalk walk;
  TRY(walk.run(root, [&](int, const char*, unsigned char, const std::string& path, std::string_view) -> Status {
    paths.push_back(path);
    return {};
  }));
  return paths;
}

Status writeTarEntry(TarWriter& writer, const std::string& root, const std::string& path,
                     std::chrono::sys_seconds mtime) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failSystem("lstat", path, errno);
  ASSIGN_OR_RETURN(const std::string name, relativePath(root, path));
  if (name.empty() || name == ".") return {};
  EntryWriter entries(writer, mtime);
  return entries.write(AT_FDCWD, path.c_str(), st, path, name);
}

}  // namespace kolv::tarutils
