// Every path is checked before it is used, and what is checked is what is used: names are joined
// lexically and must stay below the base, parent directories are resolved through their links before
// anything is created in them, files are opened without following a link at the target, and a
// symbolic link's target is judged both as text and through the links that already exist, and once
// more through the links of the finished tree.
#include "common/tarUtils/untar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

#include "common/global/interrupt.hpp"
#include "common/tarUtils/gzipReader.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"

namespace kolv::tarutils {

namespace {

using utils::quote;

// As many links as the kernel follows while resolving one path.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kCopyBufferSize = 64 * 1024;

std::string childPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

Result<std::string> realPath(const std::string& path) {
  std::array<char, PATH_MAX> buffer;
  if (::realpath(path.c_str(), buffer.data()) == nullptr) return failSystem("realpath", path, errno);
  return std::string(buffer.data());
}

Result<std::string> readLink(const std::string& path) {
  std::array<char, PATH_MAX> buffer;
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return failSystem("readlink", path, errno);
  if (static_cast<std::size_t>(n) == buffer.size()) return failSystem("readlink", path, ENAMETOOLONG);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The path itself with its links resolved if it exists, else its nearest ancestor that does.
std::string resolvedAncestor(std::string path) {
  for (;;) {
    if (auto resolved = realPath(path)) return *std::move(resolved);
    const std::string parent = utils::dirName(path);
    if (parent == path) return path;
    path = parent;
  }
}

void pushFrontParts(std::deque<std::string>& parts, std::string_view path) {
  std::deque<std::string> fresh;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    fresh.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  parts.insert(parts.begin(), fresh.begin(), fresh.end());
}

// Resolves the absolute `path` as the kernel would, following the symbolic links that exist now. From
// the first component that does not exist on, the rest is applied lexically.
Result<std::string> resolveExisting(const std::string& path) {
  std::deque<std::string> parts;
  pushFrontParts(parts, path);
  std::string current = "/";  // always a resolved directory path, so ".." may be taken lexically
  int hops = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = utils::dirName(current);
      continue;
    }
    std::string next = childPath(current, part);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return failSystem("lstat", next, errno);
      for (const std::string& rest : parts) next += "/" + rest;
      return utils::cleanPath(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return failSystem("resolve", path, ELOOP);
    ASSIGN_OR_RETURN(const std::string text, readLink(next));
    if (text.starts_with('/')) current = "/";
    pushFrontParts(parts, text);
  }
  return current;
}

// Removes a file, a link or an empty directory; nothing there is fine.
Status removeExisting(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  }
  return failSystem("remove", path, errno);
}

Status extractHardLink(const std::string& base, const std::string& target, const TarEntry& header,
                       const UntarOptions& options, std::vector<std::string>& links) {
  if (!options.AllowLinks) return failf("tar: hardlink entry {} rejected by policy", quote(header.name));
  const std::string context = "tar: hardlink " + quote(header.name);
  auto source = secureJoin(base, header.linkname);
  if (!source) return fail(std::move(source).error().wrap(context));
  if (auto inside = containedIn(base, resolvedAncestor(utils::dirName(*source))); !inside) {
    return fail(std::move(inside).error().wrap(context));
  }
  ASSIGN_OR_RETURN(const std::string parent, prepareParent(base, target));
  const std::string path = childPath(parent, utils::baseName(target));

  // A hard link to a symbolic link copies its target text into another directory, where the text
  // may lead elsewhere; it must pass the same test as a symbolic-link entry made there.
  struct stat st {};
  if (::lstat(source->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ASSIGN_OR_RETURN(const std::string text, readLink(*source));
    if (auto valid = validateLinkTarget(base, parent, text); !valid)
      return fail(std::move(valid).error().wrap(context));
    links.push_back(path);
  }

  TRY(removeExisting(path));
  int rc = 0;
  do {
    rc = ::linkat(AT_FDCWD, source->c_str(), AT_FDCWD, path.c_str(), 0);  // flags 0: a link is not followed
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::system("link " + *source, path, errno));
  return {};
}

Status extractSymlink(const std::string& base, const std::string& target, const TarEntry& header,
                      const UntarOptions& options, std::vector<std::string>& links) {
  if (!options.AllowLinks) return failf("tar: symlink entry {} rejected by policy", quote(header.name));
  ASSIGN_OR_RETURN(const std::string parent, prepareParent(base, target));
  TRY(validateLinkTarget(base, parent, header.linkname));
  const std::string path = childPath(parent, utils::baseName(target));
  TRY(removeExisting(path));
  int rc = 0;
  do {
    rc = ::symlink(header.linkname.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::system("symlink " + header.linkname, path, errno));
  links.push_back(path);
  return {};
}

// A link judged inside when it was made can lead out once later entries have turned a directory on
// its way into a link: "l" -> "t/../.." passes while "t" is absent or a directory, then "t" -> ".."
// sends it two levels above the base. Only the finished tree can tell, so every link made is judged
// again there, through the links as they ended up.
Status verifyLinks(const std::string& base, const std::vector<std::string>& links) {
  for (const std::string& path : links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // replaced by a later entry
    ASSIGN_OR_RETURN(const std::string resolved, resolveExisting(path));
    if (!containedIn(base, resolved)) {
      ASSIGN_OR_RETURN(const std::string text, readLink(path));
      return failf("tar: symlink target {} escapes the destination", quote(text));
    }
  }
  return {};
}

Status extractDirectory(const std::string& base, const std::string& target, const TarEntry& header,
                        const UntarOptions& options) {
  const mode_t mode = sanitizeMode(header.mode, 0755, options.PreserveSpecial);
  TRY(containedIn(base, resolvedAncestor(target)));
  TRY(utils::mkdirAll(target, mode));
  return verifyContained(base, target);
}

// Reads on past the end marker to the end of the gzip stream, so that the last member's CRC-32 and
// length are checked too (writers pad the tar stream, so the marker usually comes before the
// trailer). The bytes are ignored; past a bound the rest is left unread rather than spend time on a
// stream of padding that never ends.
Status drainTrailer(GzipReader& gzip) {
  constexpr std::int64_t kMaxTrailingBytes = std::int64_t{64} << 20;
  std::array<char, 65536> buffer{};
  for (std::int64_t drained = 0; drained < kMaxTrailingBytes;) {
    ASSIGN_OR_RETURN(const std::size_t n, gzip.read(buffer.data(), buffer.size()));
    if (n == 0) return {};
    drained += static_cast<std::int64_t>(n);
  }
  return {};
}

}  // namespace

Status UntarWithOptions(const std::string& destination, ByteReader& source, UntarOptions options) {
  ASSIGN_OR_RETURN(const std::string base, resolveBase(destination));
  ASSIGN_OR_RETURN(const std::unique_ptr<GzipReader> gzip, GzipReader::Open(source));
  TarReader reader(*gzip);
  std::int64_t entries = 0;
  std::int64_t written = 0;
  std::vector<std::string> links;  // paths of the symbolic links made, checked again at the end
  for (;;) {
    TRY(global::CheckInterrupted());  // entries without content read no bytes, yet take time by the thousand
    ASSIGN_OR_RETURN(const std::optional<TarEntry> next, reader.next());
    if (!next) {
      TRY(verifyLinks(base, links));
      return drainTrailer(*gzip);
    }
    const TarEntry& header = *next;
    // Counted before the name is looked at, so that refused entries count too.
    ++entries;
    if (options.MaxEntries > 0 && entries > options.MaxEntries) {
      return failf("tar: archive exceeds entry limit of {}", options.MaxEntries);
    }
    ASSIGN_OR_RETURN(const std::string target, secureJoin(base, header.name));
    switch (header.typeflag) {
      case '0': {
        // Against the remaining budget, so neither a sum can overflow nor a byte of the entry is read.
        if (options.MaxBytes > 0 && header.size > options.MaxBytes - written) {
          return failf("tar: archive exceeds size limit of {} bytes", options.MaxBytes);
        }
        ASSIGN_OR_RETURN(const std::int64_t n, writeRegular(base, target, reader, header, options));
        written += n;
        break;
      }
      case '1': TRY(extractHardLink(base, target, header, options, links)); break;
      case '2': TRY(extractSymlink(base, target, header, options, links)); break;
      case '5': TRY(extractDirectory(base, target, header, options)); break;
      default:
        return failf("tar: unsupported entry type {} for {}",
                     utils::quoteRune(static_cast<unsigned char>(header.typeflag)), quote(header.name));
    }
  }
}

Status UntarFileWithOptions(const std::string& destination, const std::string& archivePath, UntarOptions options) {
  ASSIGN_OR_RETURN(const utils::Fd fd, utils::openFile(archivePath, O_RDONLY));
  FdReader source(fd.get(), archivePath);
  return UntarWithOptions(destination, source, options);
}

Result<std::string> resolveBase(const std::string& destination) {
  TRY(utils::mkdirAll(destination, 0755));
  std::string absolute = destination;
  if (!absolute.starts_with('/')) {
    ASSIGN_OR_RETURN(const std::string cwd, utils::currentDir());
    absolute = cwd + "/" + destination;
  }
  return realPath(absolute);
}

Result<std::string> secureJoin(const std::string& base, std::string_view name) {
  if (name.empty()) return failf("tar: empty entry name");
  if (name.starts_with('/')) return failf("tar: absolute entry name {} rejected", quote(name));
  if (hasVolumePrefix(name)) return failf("tar: entry name {} looks like a volume path", quote(name));
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    if (std::string_view(path).substr(pos, slash - pos) == "..") {
      return failf("tar: entry name {} escapes the destination", quote(name));
    }
    pos = slash + 1;
  }
  const std::string relative = utils::cleanPath("/" + path).substr(1);
  if (relative.empty()) return failf("tar: entry name {} resolves to the destination itself", quote(name));
  std::string joined = utils::joinPath({base, relative});
  if (!containedIn(base, joined)) return failf("tar: entry name {} escapes the destination", quote(name));
  return joined;
}

Status containedIn(const std::string& base, const std::string& path) {
  const bool inside =
      base == "/" ? path.starts_with('/') : path == base || (path.starts_with(base) && path[base.size()] == '/');
  if (!inside) return failf("tar: {} is outside {}", quote(path), quote(base));
  return {};
}

Status verifyContained(const std::string& base, const std::string& path) {
  auto resolved = realPath(path);
  if (!resolved) {
    if (resolved.error().is(ENOENT)) return {};
    return fail(std::move(resolved).error());
  }
  return containedIn(base, *resolved);
}

Result<std::string> prepareParent(const std::string& base, const std::string& target) {
  const std::string parent = utils::dirName(target);
  TRY(containedIn(base, resolvedAncestor(parent)));
  TRY(utils::mkdirAll(parent, 0755));
  ASSIGN_OR_RETURN(std::string resolved, realPath(parent));
  TRY(containedIn(base, resolved));
  return resolved;
}

Result<std::int64_t> writeRegular(const std::string& base, const std::string& target, TarReader& reader,
                                  const TarEntry& header, UntarOptions options) {
  ASSIGN_OR_RETURN(const std::string parent, prepareParent(base, target));
  const mode_t mode = sanitizeMode(header.mode, 0644, options.PreserveSpecial);
  const std::string path = childPath(parent, utils::baseName(target));
  // O_NOFOLLOW refuses a symbolic link at the target itself. O_NONBLOCK only matters for a named
  // pipe found there, whose open would otherwise wait for a reader forever.
  ASSIGN_OR_RETURN(const utils::Fd fd,
                   utils::openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, mode));
  std::array<char, kCopyBufferSize> buffer;
  std::int64_t copied = 0;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, reader.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    TRY(utils::writeAll(fd.get(), std::string_view(buffer.data(), n), path));
    copied += static_cast<std::int64_t>(n);
  }
  // The umask applied at creation and an existing file kept its old mode; both get the entry's mode.
  if (::fchmod(fd.get(), mode) != 0) return failSystem("chmod", path, errno);
  return copied;
}

Status validateLinkTarget(const std::string& base, const std::string& resolvedParent, std::string_view target) {
  if (target.empty()) return failf("tar: empty symlink target");
  if (target.starts_with('/')) return failf("tar: absolute symlink target {} rejected", quote(target));
  const std::string joined = resolvedParent + "/" + std::string(target);
  if (!containedIn(base, utils::cleanPath(joined))) {
    return failf("tar: symlink target {} escapes the destination", quote(target));
  }
  // The text may stay inside and still lead out through a link already extracted ("b" -> "..",
  // then "b/.."); judge where it leads today as well.
  ASSIGN_OR_RETURN(const std::string resolved, resolveExisting(joined));
  if (!containedIn(base, resolved)) return failf("tar: symlink target {} escapes the destination", quote(target));
  return {};
}

bool hasVolumePrefix(std::string_view name) {
  const std::string_view first = name.substr(0, name.find_first_of("/\\"));
  if (first.size() < 2 || first[1] != ':') return false;
  const char c = first[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

mode_t sanitizeMode(std::int64_t mode, mode_t fallback, bool preserveSpecial) {
  auto result = static_cast<mode_t>(mode & 0777);
  if (result == 0) result = fallback;
  if (preserveSpecial) result |= static_cast<mode_t>(mode & (S_ISUID | S_ISGID | S_ISVTX));
  return result;
}

}  // namespace kolv::tarutils
