// Every path is checked before it is used, and what is checked is what is used: names are joined
// lexically and must stay below the base; the directory an entry lands in is resolved relative to a
// descriptor of the base without ever leaving it, and the entry is made relative to that directory's
// descriptor; a symbolic link's target is judged both as text and through the links that already
// exist, and once more through the links of the finished tree. Nothing depends on path text except
// messages, so the cost of an entry follows the depth of its path, and the tree stays within PATH_MAX
// so that the path-based tools that read it later can.
#include "common/tarUtils/untar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/global/interrupt.hpp"
#include "common/tarUtils/destinationTree.hpp"
#include "common/tarUtils/gzipReader.hpp"
#include "common/tarUtils/tarReader.hpp"
#include "common/tarUtils/untarInternal.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/readAhead.hpp"
#include "common/utils/reader.hpp"

namespace kolv::tarutils {

namespace {

using utils::quote;

// A pax header can carry a name of a megabyte; a message shows its beginning only.
constexpr std::size_t kShownNameBytes = 200;

std::string quoteName(std::string_view name) {
  return name.size() <= kShownNameBytes ? quote(name) : quote(name.substr(0, kShownNameBytes)) + "...";
}

// Returns `name` relative and cleaned lexically, or the name rules' refusal: empty, absolute and
// drive-letter names, a backslash, any ".." part, and a name that denotes the base itself. GNU tar
// takes a backslash as an ordinary byte where other readers split on it, so no reading is picked.
Result<std::string> cleanName(std::string_view name) {
  if (name.empty()) return failf("tar: empty entry name");
  if (name.starts_with('/')) return failf("tar: absolute entry name {} rejected", quote(name));
  if (hasVolumePrefix(name)) return failf("tar: entry name {} looks like a volume path", quote(name));
  if (name.contains('\\')) return failf("tar: entry name {} holds a backslash", quoteName(name));
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t slash = std::min(name.find('/', pos), name.size());
    if (name.substr(pos, slash - pos) == "..") return failf("tar: entry name {} escapes the destination", quote(name));
    pos = slash + 1;
  }
  std::string rooted = "/";
  rooted += name;
  std::string relative = utils::cleanPath(rooted).substr(1);
  if (relative.empty()) return failf("tar: entry name {} resolves to the destination itself", quote(name));
  return relative;
}

// Whether `path` ends in "/." once trailing slashes are dropped, as GNU tar drops them: it then makes
// "a" a directory and fails to put anything but a directory at "a/.", where cleaning gives "a".
bool endsInDot(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.ends_with("/.");
}

// A hard link's target goes to link(2) as it is: a trailing "/" or "/." asks for a directory, which
// a hard link never links, so GNU tar fails where the cleaned path would link the file. Other
// cleaning ("./f", "d//f") finds the file the kernel finds.
Status checkHardLinkTarget(const TarEntry& entry) {
  const std::string context = "tar: hardlink " + quote(entry.name);
  TRY_WRAP(cleanName(entry.linkname), context);
  if (entry.linkname.ends_with('/') || entry.linkname.ends_with("/.")) {
    return failf("{}: target {} is not a clean path", context, quoteName(entry.linkname));
  }
  return {};
}

// The rules a symbolic link's text alone decides. The text is stored as it is; a backslash in it is
// refused as in names, for it leads elsewhere wherever it separates names.
Status checkSymlinkText(std::string_view text) {
  if (text.empty()) return failf("tar: empty symlink target");
  if (text.starts_with('/')) return failf("tar: absolute symlink target {} rejected", quoteName(text));
  if (text.size() >= PATH_MAX)
    return failf("tar: symlink target {} is longer than {} bytes", quoteName(text), PATH_MAX - 1);
  if (text.contains('\\')) return failf("tar: symlink target {} holds a backslash", quoteName(text));
  return {};
}

Error unsupportedType(const TarEntry& entry) {
  return Error(fmt::format("tar: unsupported entry type {} for {}",
                           utils::quoteRune(static_cast<unsigned char>(entry.typeflag)), quote(entry.name)));
}

// Marks the failure of `result`, if any, as one about the entry `name`.
template <class T>
Result<T> aboutEntry(Result<T> result, const std::string& name) {
  if (!result) return fail(std::move(result).error().about(name));
  return result;
}

// Returns the permission bits of `mode` (`fallback` when they are all 0), plus the setuid, setgid and
// sticky bits of `mode` when `preserveSpecial` is set.
mode_t sanitizeMode(std::int64_t mode, mode_t fallback, bool preserveSpecial) {
  auto result = static_cast<mode_t>(mode & 0777);
  if (result == 0) result = fallback;
  if (preserveSpecial) result |= static_cast<mode_t>(mode & (S_ISUID | S_ISGID | S_ISVTX));
  return result;
}

// The path itself with its links resolved if it exists, else its nearest ancestor that does. Only
// for the message of a refusal: it costs a resolution per level.
std::string resolvedAncestor(std::string path) {
  for (;;) {
    if (auto resolved = utils::realPath(path)) return *std::move(resolved);
    const std::string parent = utils::dirName(path);
    if (parent == path) return path;
    path = parent;
  }
}

// An entry's place as the archive names it: the joined path (for messages) and its parts below the base.
struct Target {
  std::string path;
  std::vector<std::string> parts;

  std::span<const std::string> parentParts() const { return std::span(parts).first(parts.size() - 1); }
  const std::string& leaf() const { return parts.back(); }
};

// One extraction into an open destination: what it made that the end still has to check or finish.
class Extraction {
 public:
  Extraction(DestinationTree tree, UntarOptions options) : tree_(std::move(tree)), options_(options) {}

  Result<std::int64_t> regular(const TarEntry& header, TarReader& reader);
  Status hardLink(const TarEntry& header);
  Status symlink(const TarEntry& header);
  Status directory(const TarEntry& header);
  // Counts one more thing the tree will hold against the entry limit.
  Status countEntry();
  // Checks the links made through the finished tree, then gives the directories made their modes.
  Status finish();

 private:
  Result<Target> target(std::string_view name) const;
  // Opens the directory of `parts`, creating what is missing with `mode` (before the umask). The
  // first `implied` parts are named by no entry of their own: each one made counts as an entry.
  Result<Dir> openDirs(std::span<const std::string> parts, std::size_t implied, mode_t mode, std::string_view name);
  // Opens the directory an entry goes into; valid until the next call.
  Result<const Dir*> openParent(const Target& target, std::string_view name);
  // Refuses a path that adds `relativeLength` bytes to the base's when the sum passes PATH_MAX.
  Status checkLength(std::size_t relativeLength, std::string_view name) const;
  // The message for a directory that could not be resolved.
  Error resolveError(Error error, std::span<const std::string> parts, std::string_view name) const;
  Status checkLinkTarget(const Dir& parent, std::string_view text);
  Status removeExisting(const Dir& parent, const std::string& leaf, const std::string& path);
  Status noteLink(const Dir& parent, const std::string& leaf, const std::string& path);
  void noteCreated(const Dir& dir, mode_t mode);
  Status verifyLinks();
  Status applyModes();

  DestinationTree tree_;
  UntarOptions options_;
  std::int64_t entries_ = 0;
  // Directories made without all the owner bits their entry asks for, and the mode they get at the end.
  std::unordered_map<NodeKey, mode_t, NodeKeyHash> finalModes_;
  // The symbolic links made (a hard link to one shares its inode), with the order they were made in.
  std::unordered_map<NodeKey, std::size_t, NodeKeyHash> links_;
  // The directory the last entry went into: archives list a directory's files together. Files and
  // directories made cannot change where an existing name leads; links can, so they drop it.
  struct CachedParent {
    std::vector<std::string> parts;
    Dir dir;
  };
  std::optional<CachedParent> lastParent_;
};

Result<const Dir*> Extraction::openParent(const Target& target, std::string_view name) {
  const std::span<const std::string> parts = target.parentParts();
  if (!lastParent_ || !std::ranges::equal(lastParent_->parts, parts)) {
    lastParent_.reset();
    ASSIGN_OR_RETURN(Dir dir, openDirs(parts, parts.size(), 0755, name));
    lastParent_.emplace(CachedParent{.parts = {parts.begin(), parts.end()}, .dir = std::move(dir)});
  }
  return &lastParent_->dir;
}

Result<Target> Extraction::target(std::string_view name) const {
  ASSIGN_OR_RETURN(std::string path, secureJoin(tree_.path(), name));
  if (path.size() >= PATH_MAX)
    return failf("tar: path of entry {} would be longer than {} bytes", quoteName(name), PATH_MAX - 1);
  Target target{.path = std::move(path), .parts = {}};
  std::string_view relative = std::string_view(target.path).substr(tree_.path().size());
  while (!relative.empty()) {
    if (relative.front() == '/') relative.remove_prefix(1);
    const std::size_t slash = std::min(relative.find('/'), relative.size());
    target.parts.emplace_back(relative.substr(0, slash));
    relative.remove_prefix(slash);
  }
  return target;
}

Status Extraction::checkLength(std::size_t relativeLength, std::string_view name) const {
  // The tree is re-packed, removed and read by path afterwards; a path past PATH_MAX defeats all that.
  if (tree_.path().size() + relativeLength >= PATH_MAX) {
    return failf("tar: path of entry {} would be longer than {} bytes", quoteName(name), PATH_MAX - 1);
  }
  return {};
}

Error Extraction::resolveError(Error error, std::span<const std::string> parts, std::string_view name) const {
  if (!error.is(EXDEV)) return error;
  std::string path = tree_.path();
  for (const std::string& part : parts) utils::appendChild(path, part);
  if (auto inside = containedIn(tree_.path(), resolvedAncestor(path)); !inside) return std::move(inside).error();
  // The way out went through the base's parent and came back in.
  return Error(fmt::format("tar: entry name {} escapes the destination", quoteName(name)));
}

Status Extraction::countEntry() {
  ++entries_;
  if (options_.MaxEntries > 0 && entries_ > options_.MaxEntries) {
    return failf("tar: archive exceeds entry limit of {}", options_.MaxEntries);
  }
  return {};
}

Result<Dir> Extraction::openDirs(std::span<const std::string> parts, std::size_t implied, mode_t mode,
                                 std::string_view name) {
  auto found = tree_.resolve(parts);
  if (found) return found;
  if (!found.error().is(ENOENT) && !found.error().is(ENOTDIR)) {
    return fail(resolveError(std::move(found).error(), parts, name));
  }
  ASSIGN_OR_RETURN(auto deepest, tree_.deepestExisting(parts));
  auto [dir, count] = std::move(deepest);
  std::size_t length = dir.place.length;
  for (const std::string& part : parts.subspan(count)) length += 1 + part.size();
  TRY(checkLength(length, name));
  std::string path = tree_.path();
  for (const std::string& part : parts.first(count)) utils::appendChild(path, part);
  for (std::size_t i = count; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // A name thousands of levels deep would otherwise make thousands of directories for one entry,
    // and the re-packed tree holds each of them as an entry.
    if (i < implied) TRY(countEntry());
    utils::appendChild(path, part);
    // Writable and searchable for the owner while the extraction fills it; its own mode comes at the end.
    ASSIGN_OR_RETURN(auto made, tree_.makeDir(dir, part, mode | S_IRWXU, path));
    if (made.second) noteCreated(made.first, mode);
    dir = std::move(made.first);
  }
  return std::move(dir);
}

void Extraction::noteCreated(const Dir& dir, mode_t mode) {
  // Created with the owner bits added, the umask applied: dropping the added bits again gives what
  // creating it with `mode` would have given.
  const mode_t wanted = dir.mode & ~(S_IRWXU & ~mode);
  if (wanted != dir.mode) {
    finalModes_.insert_or_assign(dir.key, wanted);
  } else {
    finalModes_.erase(dir.key);  // an inode of a directory removed earlier may come back
  }
}

Status Extraction::checkLinkTarget(const Dir& parent, std::string_view text) {
  TRY(checkSymlinkText(text));
  ASSIGN_OR_RETURN(const bool inside, tree_.leadsInside(parent.fd.get(), parent.place.depth, text));
  if (!inside) return failf("tar: symlink target {} escapes the destination", quoteName(text));
  return {};
}

// Removes a file, a link or an empty directory; nothing there is fine.
Status Extraction::removeExisting(const Dir& parent, const std::string& leaf, const std::string& path) {
  if (::unlinkat(parent.fd.get(), leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(parent.fd.get(), leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  }
  return failSystem("remove", path, errno);
}

Status Extraction::noteLink(const Dir& parent, const std::string& leaf, const std::string& path) {
  struct stat st {};
  if (::fstatat(parent.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failSystem("lstat", path, errno);
  links_.try_emplace(nodeKeyOf(st), links_.size());
  return {};
}

Result<std::int64_t> Extraction::regular(const TarEntry& header, TarReader& reader) {
  ASSIGN_OR_RETURN(const Target target, this->target(header.name));
  ASSIGN_OR_RETURN(const Dir* parentDir, openParent(target, header.name));
  const Dir& parent = *parentDir;
  TRY(checkLength(parent.place.length + 1 + target.leaf().size(), header.name));
  const int dirFd = parent.fd.get();
  const char* leaf = target.leaf().c_str();
  const std::string& path = target.path;
  // An earlier entry of the same name is replaced, never written through: a hard link made to it
  // keeps the old content. A symbolic link or a directory there is refused as opening it would be.
  struct stat st {};
  if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return failSystem("open", path, ELOOP);
    if (S_ISDIR(st.st_mode)) return failSystem("open", path, EISDIR);
    if (::unlinkat(dirFd, leaf, 0) != 0 && errno != ENOENT) return failSystem("remove", path, errno);
  } else if (errno != ENOENT) {
    return failSystem("lstat", path, errno);
  }
  const mode_t mode = sanitizeMode(header.mode, 0644, options_.PreserveSpecial);
  ASSIGN_OR_RETURN(const utils::Fd file,
                   utils::openFileAt(dirFd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, path, mode));
  ASSIGN_OR_RETURN(const std::int64_t copied, utils::copyStream(reader, [&](std::string_view data) {
                     return utils::writeAll(file.get(), data, path);
                   }));
  // The umask applied at creation; the file gets exactly the entry's mode.
  if (::fchmod(file.get(), mode) != 0) return failSystem("chmod", path, errno);
  return copied;
}

Status Extraction::hardLink(const TarEntry& header) {
  const std::string context = "tar: hardlink " + quote(header.name);
  ASSIGN_OR_RETURN_WRAP(const Target source, target(header.linkname), context);
  // A source whose directory is missing fails at the link, as the kernel reports it.
  auto sourceDir = tree_.resolve(source.parentParts());
  int sourceErr = 0;
  if (!sourceDir) {
    if (!sourceDir.error().is(ENOENT) && !sourceDir.error().is(ENOTDIR)) {
      return fail(resolveError(std::move(sourceDir).error(), source.parentParts(), header.linkname).wrap(context));
    }
    sourceErr = sourceDir.error().errnum();
  }
  ASSIGN_OR_RETURN(const Target target, this->target(header.name));
  ASSIGN_OR_RETURN(const Dir* parentDir, openParent(target, header.name));
  const Dir& parent = *parentDir;
  TRY(checkLength(parent.place.length + 1 + target.leaf().size(), header.name));
  if (sourceErr != 0) return fail(Error::system("link " + source.path, target.path, sourceErr));

  // A hard link to a symbolic link copies its target text into another directory, where the text
  // may lead elsewhere; it must pass the same test as a symbolic-link entry made there.
  const int sourceFd = sourceDir->fd.get();
  struct stat st {};
  const bool isLink = ::fstatat(sourceFd, source.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  if (isLink) {
    ASSIGN_OR_RETURN(const std::string text, utils::readLinkAt(sourceFd, source.leaf().c_str(), source.path));
    TRY_WRAP(checkLinkTarget(parent, text), context);
  }

  TRY(removeExisting(parent, target.leaf(), target.path));
  int rc = 0;
  do {
    // Flags 0: a symbolic link at the source is linked itself, not followed.
    rc = ::linkat(sourceFd, source.leaf().c_str(), parent.fd.get(), target.leaf().c_str(), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::system("link " + source.path, target.path, errno));
  if (isLink) TRY(noteLink(parent, target.leaf(), target.path));
  lastParent_.reset();  // the name replaced may have been an empty directory on the way
  return {};
}

Status Extraction::symlink(const TarEntry& header) {
  ASSIGN_OR_RETURN(const Target target, this->target(header.name));
  ASSIGN_OR_RETURN(const Dir* parentDir, openParent(target, header.name));
  const Dir& parent = *parentDir;
  TRY(checkLength(parent.place.length + 1 + target.leaf().size(), header.name));
  TRY(checkLinkTarget(parent, header.linkname));
  TRY(removeExisting(parent, target.leaf(), target.path));
  int rc = 0;
  do {
    rc = ::symlinkat(header.linkname.c_str(), parent.fd.get(), target.leaf().c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::system("symlink " + header.linkname, target.path, errno));
  TRY(noteLink(parent, target.leaf(), target.path));
  lastParent_.reset();  // a name on the way may lead elsewhere now
  return {};
}

Status Extraction::directory(const TarEntry& header) {
  ASSIGN_OR_RETURN(const Target target, this->target(header.name));
  // Missing parents get the entry's mode too; a directory already there keeps its own.
  const mode_t mode = sanitizeMode(header.mode, 0755, options_.PreserveSpecial);
  TRY(openDirs(target.parts, target.parts.size() - 1, mode, header.name));
  return {};
}

// A link judged inside when it was made can lead out once later entries have turned a directory on
// its way into a link: "l" -> "t/../.." passes while "t" is absent or a directory, then "t" -> ".."
// sends it two levels above the base. Only the finished tree can tell, so every link made is judged
// again there, through the links as they ended up; the earliest made that leads out is reported.
class LinkCheck : public utils::TreeVisitor {
 public:
  LinkCheck(DestinationTree& tree, const std::unordered_map<NodeKey, std::size_t, NodeKeyHash>& links)
      : tree_(tree), links_(links) {}

  Result<utils::WalkStep> visit(const utils::TreeEntry& entry) override {
    const NodeKey key = nodeKeyOf(entry.st);
    // The links made lie in directories the extraction resolved; anything else is not ours to judge.
    if (S_ISDIR(entry.st.st_mode)) return tree_.placeOf(key) ? utils::WalkStep::Continue : utils::WalkStep::SkipDir;
    const auto made = links_.find(key);
    if (!S_ISLNK(entry.st.st_mode) || made == links_.end()) return utils::WalkStep::Continue;
    if (escaped_ && escaped_->order < made->second) return utils::WalkStep::Continue;
    ASSIGN_OR_RETURN(std::string text, utils::readLinkAt(entry.dirFd, entry.name, entry.path()));
    ASSIGN_OR_RETURN(const bool inside, tree_.leadsInside(entry.dirFd, entry.depth, text));
    if (!inside) {
      // The walk starts at the base, so every path it gives begins with the base's.
      std::string path = entry.path().substr(tree_.path().size());
      if (path.starts_with('/')) path.erase(0, 1);
      escaped_.emplace(Escaped{.order = made->second, .text = std::move(text), .path = std::move(path)});
    }
    return utils::WalkStep::Continue;
  }

  Status result() const {
    if (!escaped_) return {};
    return fail(Error(fmt::format("tar: symlink target {} escapes the destination", quoteName(escaped_->text)))
                    .about(escaped_->path));
  }

 private:
  struct Escaped {
    std::size_t order;  // when the link was made
    std::string text;
    std::string path;  // where it lies, below the base
  };

  DestinationTree& tree_;
  const std::unordered_map<NodeKey, std::size_t, NodeKeyHash>& links_;
  std::optional<Escaped> escaped_;
};

// Gives the directories their modes once nothing more is written into them; the walk leaves a
// directory after everything below it, so the deepest come first.
class ModeSetter : public utils::TreeVisitor {
 public:
  ModeSetter(const DestinationTree& tree, const std::unordered_map<NodeKey, mode_t, NodeKeyHash>& modes)
      : tree_(tree), modes_(modes) {}

  Result<utils::WalkStep> visit(const utils::TreeEntry& entry) override {
    if (!S_ISDIR(entry.st.st_mode)) return utils::WalkStep::Continue;
    return tree_.placeOf(nodeKeyOf(entry.st)) ? utils::WalkStep::Continue : utils::WalkStep::SkipDir;
  }

  Status leave(const utils::TreeEntry& entry, int fd) override {
    const auto it = modes_.find(nodeKeyOf(entry.st));
    if (it != modes_.end() && ::fchmod(fd, it->second) != 0) return failSystem("chmod", entry.path(), errno);
    return {};
  }

 private:
  const DestinationTree& tree_;
  const std::unordered_map<NodeKey, mode_t, NodeKeyHash>& modes_;
};

Status Extraction::verifyLinks() {
  LinkCheck check(tree_, links_);
  TRY(utils::walkTree(tree_.path(), check));
  return check.result();
}

Status Extraction::applyModes() {
  ModeSetter setter(tree_, finalModes_);
  return utils::walkTree(tree_.path(), setter);
}

Status Extraction::finish() {
  if (!links_.empty()) TRY(verifyLinks());
  if (!finalModes_.empty()) TRY(applyModes());
  return {};
}

// Reads on past the end marker to the end of the gzip stream, so that the last member's CRC-32 and
// length are checked too (writers pad the tar stream, so the marker usually comes before the
// trailer). The bytes are ignored; past a bound the rest is left unread rather than spend time on a
// stream of padding that never ends.
Status drainTrailer(utils::Reader& decoded) {
  constexpr std::int64_t kMaxTrailingBytes = std::int64_t{64} << 20;
  std::array<char, 65536> buffer{};
  for (std::int64_t drained = 0; drained < kMaxTrailingBytes;) {
    ASSIGN_OR_RETURN(const std::size_t n, decoded.read(buffer));
    if (n == 0) return {};
    drained += static_cast<std::int64_t>(n);
  }
  return {};
}

}  // namespace

Status UntarWithOptions(const std::string& destination, utils::Reader& source, UntarOptions options) {
  ASSIGN_OR_RETURN(const std::string base, resolveBase(destination));
  ASSIGN_OR_RETURN(DestinationTree tree, DestinationTree::Open(base));
  ASSIGN_OR_RETURN(const std::unique_ptr<GzipReader> gzip, GzipReader::Open(source));
  // Inflating runs on its own thread while this one writes the files; every return below stops and
  // joins it before `gzip` goes.
  ASSIGN_OR_RETURN(const std::unique_ptr<utils::ReadAheadReader> decoded, utils::ReadAheadReader::Start(*gzip));
  TarReader reader(*decoded);
  // Extension data is work like content: the same budget bounds it, counted on its own.
  reader.limitExtensionBytes(options.MaxBytes);
  Extraction extraction(std::move(tree), options);
  std::int64_t written = 0;
  for (;;) {
    TRY(global::CheckInterrupted());  // entries without content read no bytes, yet take time by the thousand
    ASSIGN_OR_RETURN(const std::optional<TarEntry> next, reader.next());
    if (!next) {
      TRY(extraction.finish());
      return drainTrailer(*decoded);
    }
    const TarEntry& header = *next;
    // Counted before the name is looked at, so that refused entries count too.
    TRY(extraction.countEntry());
    TRY(aboutEntry(CheckEntry(header, options.AllowLinks), header.name));
    switch (header.typeflag) {
      case '0': {
        // Against the remaining budget, so neither a sum can overflow nor a byte of the entry is read.
        if (options.MaxBytes > 0 && header.size > options.MaxBytes - written) {
          return failf("tar: archive exceeds size limit of {} bytes", options.MaxBytes);
        }
        ASSIGN_OR_RETURN(const std::int64_t n, aboutEntry(extraction.regular(header, reader), header.name));
        written += n;
        break;
      }
      case '1': TRY(aboutEntry(extraction.hardLink(header), header.name)); break;
      case '2': TRY(aboutEntry(extraction.symlink(header), header.name)); break;
      case '5': TRY(aboutEntry(extraction.directory(header), header.name)); break;
      default: return fail(unsupportedType(header).about(header.name));
    }
  }
}

Status UntarFileWithOptions(const std::string& destination, const std::string& archivePath, UntarOptions options) {
  ASSIGN_OR_RETURN(const utils::Fd fd, utils::openFile(archivePath, O_RDONLY));
  utils::FdReader source(fd.get(), archivePath);
  return UntarWithOptions(destination, source, options);
}

Result<std::string> resolveBase(const std::string& destination) {
  TRY(utils::mkdirAll(destination, 0755));
  std::string absolute = destination;
  if (!absolute.starts_with('/')) {
    ASSIGN_OR_RETURN(const std::string cwd, utils::currentDir());
    absolute = utils::childPath(cwd, destination);
  }
  return utils::realPath(absolute);
}

Status CheckEntry(const TarEntry& entry, bool allowLinks) {
  TRY(cleanName(entry.name));
  if (entry.typeflag != '5' && endsInDot(entry.name)) {
    return failf("tar: non-directory entry {} ends in \"/.\"", quoteName(entry.name));
  }
  switch (entry.typeflag) {
    case '0':
    case '5': return {};
    case '1':
      if (!allowLinks) return failf("tar: hardlink entry {} rejected by policy", quote(entry.name));
      return checkHardLinkTarget(entry);
    case '2':
      if (!allowLinks) return failf("tar: symlink entry {} rejected by policy", quote(entry.name));
      return checkSymlinkText(entry.linkname);
    default: return fail(unsupportedType(entry));
  }
}

Result<std::string> secureJoin(const std::string& base, std::string_view name) {
  ASSIGN_OR_RETURN(const std::string relative, cleanName(name));
  std::string joined = utils::joinPath({base, relative});
  if (!containedIn(base, joined)) return failf("tar: entry name {} escapes the destination", quote(name));
  return joined;
}

Status containedIn(const std::string& base, const std::string& path) {
  if (!utils::isWithin(base, path)) return failf("tar: {} is outside {}", quote(path), quote(base));
  return {};
}

bool hasVolumePrefix(std::string_view name) {
  const std::string_view first = name.substr(0, name.find_first_of("/\\"));
  if (first.size() < 2 || first[1] != ':') return false;
  const char c = first[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace kolv::tarutils
