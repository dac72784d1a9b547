// Both ways of resolving refuse what RESOLVE_BENEATH refuses: a ".." at the base and an absolute link
// text. The walk keeps the places of the directories it passes on a trail, so going up needs no path
// text either, and it opens at most two descriptors at a time.
#include "common/tarUtils/destinationTree.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::tarutils {

namespace {

// As many links as the kernel follows while resolving one path.
constexpr int kMaxLinkHops = 40;
// openat2 asks for a retry when a rename elsewhere may have raced with RESOLVE_BENEATH's checks.
constexpr int kMaxRetries = 16;

// Set only through setResolutionForTesting and read only by Open. It overrides the kernel probe
// for trees opened after it is set; trees already open keep their choice.
std::optional<Resolution> forcedResolution;

// Returns the descriptor, or -1 with errno from the last attempt. EINTR and EAGAIN are retried up
// to kMaxRetries times; any other error ends the loop at once.
int openBeneath(int dirFd, const char* path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // RESOLVE_BENEATH refuses ".." out of dirFd, absolute links and absolute paths.
  // RESOLVE_NO_MAGICLINKS refuses links of the /proc kind.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return static_cast<int>(fd);
}

Result<struct stat> statOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failSystem("stat", path, errno);
  return st;
}

// Puts the "/"-separated parts of `text` in front of `parts`, in their order.
void pushFrontParts(std::deque<std::string>& parts, std::string_view text) {
  // Empty parts are kept, and callers skip them. "a//b/" yields "a", "", "b", "" because the loop
  // also runs at pos == size, and "" yields one empty part.
  std::vector<std::string> fresh;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t slash = std::min(text.find('/', pos), text.size());
    fresh.emplace_back(text.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // The batch is inserted at once, so a link's parts come before the parts still waiting and keep
  // their own order.
  parts.insert(parts.begin(), fresh.begin(), fresh.end());
}

// Whether `parts`, taken as text from `depth` levels below the base, never go above it.
bool textStaysInside(std::size_t depth, const std::deque<std::string>& parts) {
  // A purely textual check: no file system lookups. From depth 1, the parts "..", "..", "x" take
  // depth to 0, and the second ".." then finds depth 0 and returns false.
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return false;
    }
  }
  return true;
}

Place below(const Place& parent, std::string_view name) {
  // The depth grows by one level, and the length by one separator plus the name.
  return {.depth = parent.depth + 1, .length = parent.length + 1 + name.size()};
}

}  // namespace

// Device plus inode identify a directory whichever descriptor or path reached it; this is the key
// of places_.
NodeKey nodeKeyOf(const struct stat& st) { return {.dev = st.st_dev, .ino = st.st_ino}; }

void DestinationTree::setResolutionForTesting(std::optional<Resolution> resolution) { forcedResolution = resolution; }

DestinationTree::DestinationTree(utils::Fd base, std::string path, NodeKey key, Resolution resolution)
    : base_(std::move(base)), path_(std::move(path)), baseKey_(key), resolution_(resolution) {
  // The base is recorded at depth 0, so resolveByKernel knows its place without walking.
  places_.emplace(baseKey_, Place{});
}

Result<DestinationTree> DestinationTree::Open(const std::string& base) {
  // With O_NOFOLLOW, a link as the last component of base is not followed, and O_DIRECTORY then
  // refuses it.
  ASSIGN_OR_RETURN(utils::Fd fd, utils::openFileAt(AT_FDCWD, base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, base));
  ASSIGN_OR_RETURN(const struct stat st, statOf(fd.get(), base));
  Resolution resolution = Resolution::Walk;
  if (forcedResolution) {
    resolution = *forcedResolution;
  } else if (const int probe = openBeneath(fd.get(), ".", O_PATH | O_DIRECTORY); probe >= 0) {
    // Kernels before 5.6 answer ENOSYS; a seccomp filter may answer EPERM. Either way, walk.
    ::close(probe);
    resolution = Resolution::Kernel;
  }
  return DestinationTree(std::move(fd), base, nodeKeyOf(st), resolution);
}

// Builds display text only, for error messages; it is never used to open anything.
std::string DestinationTree::pathOf(std::span<const std::string> parts) const {
  std::string path = path_;
  for (const std::string& part : parts) utils::appendChild(path, part);
  return path;
}

Result<Dir> DestinationTree::base() const {
  // The base is reopened from base_ each time, so each caller gets a descriptor of its own.
  ASSIGN_OR_RETURN(utils::Fd fd, utils::openFileAt(base_.get(), ".", O_PATH | O_DIRECTORY, path_));
  ASSIGN_OR_RETURN(const struct stat st, statOf(fd.get(), path_));
  return Dir{.fd = std::move(fd), .key = baseKey_, .place = {}, .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

const Place* DestinationTree::placeOf(const NodeKey& key) const {
  const auto it = places_.find(key);
  return it == places_.end() ? nullptr : &it->second;
}

Result<Dir> DestinationTree::resolve(std::span<const std::string> parts) {
  // No parts means the base itself, whichever resolution is in use.
  if (parts.empty()) return base();
  return resolution_ == Resolution::Kernel ? resolveByKernel(parts) : resolveByWalk(parts);
}

Result<Dir> DestinationTree::resolveByKernel(std::span<const std::string> parts) {
  std::string relative;
  for (const std::string& part : parts) utils::appendChild(relative, part);
  // A single openat2 call with the joined text: the kernel follows links and refuses any escape
  // from the base.
  const int fd = openBeneath(base_.get(), relative.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return failSystem("open", pathOf(parts), errno);
  utils::Fd owned(fd);
  ASSIGN_OR_RETURN(const struct stat st, statOf(owned.get(), pathOf(parts)));
  const NodeKey key = nodeKeyOf(st);
  // The place is known only for directories that makeDir created or a walk has already passed.
  if (const Place* place = placeOf(key)) {
    return Dir{.fd = std::move(owned), .key = key, .place = *place, .mode = static_cast<mode_t>(st.st_mode & 07777)};
  }
  // A directory that was there before the extraction: the walk learns where it lies.
  ASSIGN_OR_RETURN(Dir walked, resolveByWalk(parts));
  // Comparing keys catches a directory that was replaced between the kernel's open and the walk.
  if (walked.key != key) return failf("{} changed while it was resolved", pathOf(parts));
  return walked;
}

Result<Dir> DestinationTree::resolveByWalk(std::span<const std::string> parts) {
  const auto failed = [&](int err) { return failSystem("open", pathOf(parts), err); };
  ASSIGN_OR_RETURN(Dir current, base());
  // Trail entry i is the place at depth i. Popping it on ".." gives the parent's place without
  // going back to path text.
  std::vector<Place> trail{current.place};  // the places from the base down to `current`
  std::deque<std::string> todo(parts.begin(), parts.end());
  int hops = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A trail of size 1 means current is the base, so ".." would leave it; EXDEV matches what
      // RESOLVE_BENEATH returns.
      if (trail.size() == 1) return failed(EXDEV);
      ASSIGN_OR_RETURN(utils::Fd up, utils::openFileAt(current.fd.get(), "..", O_PATH | O_DIRECTORY, pathOf(parts)));
      ASSIGN_OR_RETURN(const struct stat st, statOf(up.get(), pathOf(parts)));
      trail.pop_back();
      current = Dir{.fd = std::move(up),
                    .key = nodeKeyOf(st),
                    .place = trail.back(),
                    .mode = static_cast<mode_t>(st.st_mode & 07777)};
      continue;
    }
    const int fd = ::openat(current.fd.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    utils::Fd next(fd);
    ASSIGN_OR_RETURN(const struct stat st, statOf(next.get(), pathOf(parts)));
    if (S_ISLNK(st.st_mode)) {
      // Hops are counted over the whole resolution, not per link, so a chain of links shares one
      // limit of kMaxLinkHops.
      if (++hops > kMaxLinkHops) return failed(ELOOP);
      ASSIGN_OR_RETURN(const std::string text, utils::readLinkAt(next.get(), "", pathOf(parts)));
      if (text.empty()) return failed(ENOENT);
      if (text.starts_with('/')) return failed(EXDEV);
      // The link text replaces the link's name and is resolved from the link's own directory,
      // which is still current.
      pushFrontParts(todo, text);
      continue;
    }
    // A non-directory in the middle gives ENOTDIR, which deepestExisting treats the same as a
    // missing part.
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    trail.push_back(below(trail.back(), part));
    // Every directory passed through is recorded, so later kernel resolutions find its place.
    places_.insert_or_assign(nodeKeyOf(st), trail.back());
    current = Dir{.fd = std::move(next),
                  .key = nodeKeyOf(st),
                  .place = trail.back(),
                  .mode = static_cast<mode_t>(st.st_mode & 07777)};
  }
  return current;
}

Result<std::pair<Dir, std::size_t>> DestinationTree::deepestExisting(std::span<const std::string> parts) {
  // Halving keeps a deep chain of missing directories from costing a resolution per level.
  std::size_t found = 0;
  std::size_t missing = parts.size();
  std::optional<Dir> deepest;
  // Invariant: the prefix of length found resolves (0 is the base), and the prefix of length
  // missing is taken as absent, so the full length is never tried. With 8 parts of which 3 exist,
  // the probes go 4 (fails), 2 (ok), 3 (ok), and the search stops with found 3.
  while (missing - found > 1) {
    const std::size_t middle = found + (missing - found) / 2;
    auto dir = resolve(parts.first(middle));
    if (dir) {
      found = middle;
      deepest = std::move(*dir);
    } else if (dir.error().is(ENOENT) || dir.error().is(ENOTDIR)) {
      missing = middle;
    } else {
      return fail(std::move(dir).error());
    }
  }
  // No probe succeeded, or there were fewer than two parts, so the base is the deepest directory
  // and found stays 0.
  if (!deepest) {
    ASSIGN_OR_RETURN(Dir dir, base());
    deepest = std::move(dir);
  }
  return std::pair<Dir, std::size_t>{std::move(*deepest), found};
}

Result<std::pair<Dir, bool>> DestinationTree::makeDir(const Dir& parent, const std::string& name, mode_t mode,
                                                      const std::string& path) {
  bool created = true;
  // EEXIST is tolerated so that an existing directory can be reused; created tells the caller
  // which case happened.
  if (::mkdirat(parent.fd.get(), name.c_str(), mode) != 0) {
    if (errno != EEXIST) return failSystem("mkdir", path, errno);
    created = false;
  }
  // O_NOFOLLOW with O_DIRECTORY makes a link or file in the way fail here instead of being
  // followed.
  const int fd = ::openat(parent.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (created) return failSystem("open", path, err);
    // What is in the way: a non-directory, or a link that leads nowhere.
    struct stat st {};
    // fstatat follows links. A link to a file, or a plain file, gives ENOTDIR; a dangling link, or
    // a link to a directory, gives EEXIST.
    const bool other = ::fstatat(parent.fd.get(), name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode);
    return failSystem("mkdir", path, other ? ENOTDIR : EEXIST);
  }
  utils::Fd owned(fd);
  ASSIGN_OR_RETURN(const struct stat st, statOf(owned.get(), path));
  const Place place = below(parent.place, name);
  places_.insert_or_assign(nodeKeyOf(st), place);
  return std::pair<Dir, bool>{Dir{.fd = std::move(owned),
                                  .key = nodeKeyOf(st),
                                  .place = place,
                                  .mode = static_cast<mode_t>(st.st_mode & 07777)},
                              created};
}

Result<bool> DestinationTree::leadsInside(int dirFd, std::size_t depth, std::string_view target) {
  std::deque<std::string> todo;
  pushFrontParts(todo, target);
  // A quick textual check first. A target whose text alone climbs above the base is refused
  // without any lookup.
  if (!textStaysInside(depth, todo)) return false;
  const std::string what(target);
  ASSIGN_OR_RETURN(utils::Fd current, utils::openFileAt(dirFd, ".", O_PATH | O_DIRECTORY, path_));
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    // lookupsLeft_ is a member, so this budget is shared by every call on the tree. Each real part
    // costs one lookup.
    if (--lookupsLeft_ < 0) {
      return failf("tar: judging symlink targets takes more than {} lookups", kMaxLinkLookups);
    }
    if (part == "..") {
      // At the base, ".." would leave the tree.
      if (depth == 0) return false;
      ASSIGN_OR_RETURN(current, utils::openFileAt(current.get(), "..", O_PATH | O_DIRECTORY, what));
      --depth;
      continue;
    }
    const int fd = ::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return failSystem("open", what, errno);
      // The missing part is put back so that it and the rest are judged as text from the current
      // depth.
      todo.push_front(std::move(part));
      return textStaysInside(depth, todo);
    }
    utils::Fd next(fd);
    ASSIGN_OR_RETURN(const struct stat st, statOf(next.get(), what));
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return failSystem("resolve", what, ELOOP);
      ASSIGN_OR_RETURN(const std::string text, utils::readLinkAt(next.get(), "", what));
      if (text.starts_with('/')) return false;
      pushFrontParts(todo, text);
      continue;
    }
    // The remaining parts are judged as text, counted as if one level below the file.
    if (!S_ISDIR(st.st_mode)) return textStaysInside(depth + 1, todo);  // nothing can be below it
    current = std::move(next);
    ++depth;
  }
  return true;
}

}  // namespace kolv::tarutils
