#include "common/tarUtils/tar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/global/interrupt.hpp"
#include "common/tarUtils/gzipWriter.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/reader.hpp"
#include "common/utils/text.hpp"

namespace kolv::tarutils {

namespace {

// Appends the entries of directory `dir` to `paths` and marks which of them are directories. The
// root may be reached through a link (the caller checked that it leads to a directory); any other
// directory is opened without following one, so a link swapped in meanwhile fails instead of
// leading outside the tree.
Status listDirectory(const std::string& dir, bool isRoot, std::vector<std::string>& paths, std::vector<bool>& isDir) {
  const int flags = O_RDONLY | O_DIRECTORY | (isRoot ? 0 : O_NOFOLLOW);
  ASSIGN_OR_RETURN(utils::Fd fd, utils::openFile(dir, flags));
  const int dirFd = fd.get();  // stays open with the stream
  ASSIGN_OR_RETURN(const utils::DirPtr handle, utils::openDirStream(std::move(fd), dir));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return failSystem("readdirent", dir, errno);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = utils::childPath(dir, name);
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failSystem("lstat", path, errno);
      directory = S_ISDIR(st.st_mode);
    }
    paths.push_back(std::move(path));
    isDir.push_back(directory);
  }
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

Status copyContent(TarWriter& writer, const std::string& path, const std::string& name, std::int64_t size) {
  ASSIGN_OR_RETURN(utils::Fd fd, utils::openFile(path, O_RDONLY | O_NOFOLLOW));
  utils::FdReader in(fd.get(), path);
  // A file that grew is refused by the writer as soon as the surplus arrives.
  ASSIGN_OR_RETURN(const std::int64_t copied,
                   utils::copyStream(in, [&](std::string_view data) { return writer.write(data); }));
  if (fd.close() != 0) return failSystem("close", path, errno);
  if (copied < size) return failf("{} changed size while being archived", name);
  return {};
}

}  // namespace

Status Tar(const std::string& source, const std::vector<Sink*>& sinks) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    const int err = errno;
    return fail(Error(fmt::format("unable to tar files - {}", Error::system("stat", source, err).message()),
                      ErrorKind::System, err));
  }
  if (!S_ISDIR(st.st_mode)) return failf("unable to tar files - {} is not a directory", source);

  ASSIGN_OR_RETURN(const std::unique_ptr<GzipWriter> gzip, GzipWriter::open(sinks));
  TarWriter writer(*gzip);
  const auto writeEntries = [&]() -> Status {
    ASSIGN_OR_RETURN(const std::vector<std::string> paths, collectPaths(source));
    const std::chrono::sys_seconds mtime = archiveModTime();
    for (const std::string& path : paths) {
      TRY(global::CheckInterrupted());  // empty files and directories write nothing until a buffer fills
      TRY(writeTarEntry(writer, source, path, mtime));
    }
    return {};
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
  std::vector<bool> isDir;
  TRY(listDirectory(root, /*isRoot=*/true, paths, isDir));
  // Breadth first over the list itself: every directory found is listed in turn, so the only
  // memory is the list and only one directory is open at a time.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (isDir[i]) TRY(listDirectory(std::string(paths[i]), /*isRoot=*/false, paths, isDir));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Status writeTarEntry(TarWriter& writer, const std::string& root, const std::string& path,
                     std::chrono::sys_seconds mtime) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failSystem("lstat", path, errno);
  ASSIGN_OR_RETURN(const std::string name, relativePath(root, path));
  if (name.empty() || name == ".") return {};

  TarHeader header;
  if (S_ISLNK(st.st_mode)) {
    ASSIGN_OR_RETURN(header.linkName, utils::readLinkAt(AT_FDCWD, path.c_str(), path));
  }
  ASSIGN_OR_RETURN(header.type, entryTypeOf(st.st_mode, name));
  header.mode = st.st_mode & 07777;
  header.mtime = mtime.time_since_epoch().count();
  header.name = name;
  switch (header.type) {
    case EntryType::Directory:
      while (header.name.ends_with('/')) header.name.pop_back();
      header.name += '/';
      break;
    case EntryType::Symlink: break;
    case EntryType::Regular: header.size = st.st_size; break;
  }
  TRY(writer.writeHeader(header));
  if (header.type != EntryType::Regular) return {};
  return copyContent(writer, path, name, header.size);
}

std::chrono::sys_seconds archiveModTime() {
  const std::chrono::sys_seconds epoch{};
  const char* raw = std::getenv("SOURCE_DATE_EPOCH");
  if (raw == nullptr) return epoch;
  const std::string_view text = utils::trimSpace(raw);
  // One optional sign, then digits only. from_chars takes a "-" but no "+", so a "+" is skipped.
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return epoch;
  if (text.starts_with('-')) digits = text;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size()) return epoch;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace kolv::tarutils
