// The extraction's destination held as a directory descriptor. Paths below it are resolved relative to
// that descriptor and never lead above it: in one openat2 call where the kernel has it, else by a walk
// of openat calls that follows links itself. It remembers where every directory it met lies, so that
// depth checks need no path text and each resolution costs time in proportion to the path's depth.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::tarutils {

// A file's identity: device and inode number.
struct NodeKey {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NodeKey&) const = default;
};

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& key) const noexcept { return key.ino * 31 + key.dev; }
};

NodeKey nodeKeyOf(const struct stat& st);

// Where a directory lies below the base: its levels, and the bytes its path adds to the base's ("/a/b"
// adds 4).
struct Place {
  std::size_t depth = 0;
  std::size_t length = 0;
};

// A directory at or below the base, open with O_PATH: for *at calls and fstat, not for reading.
struct Dir {
  utils::Fd fd;
  NodeKey key;
  Place place;
  mode_t mode = 0;  // permission and special bits when it was opened
};

// The most names that judging link targets may look up in one tree, links followed included. Each
// link is judged when made and again at the end: this leaves 100,000 links five lookups per check,
// while a link whose text is a long walk through other such links can cost tens of thousands.
inline constexpr std::int64_t kMaxLinkLookups = std::int64_t{1} << 20;

// How paths are resolved: by the kernel (openat2) or by our own walk of openat calls.
enum class Resolution { Kernel, Walk };

class DestinationTree {
 public:
  // Opens `base`, an absolute path of an existing directory without links in it.
  static Result<DestinationTree> Open(const std::string& base);

  const std::string& path() const { return path_; }
  Resolution resolution() const { return resolution_; }

  // The base itself.
  Result<Dir> base() const;

  // Resolves the names `parts` (none empty, ".." or ".") below the base, following links as the kernel
  // does and never leaving the base. Errors carry ENOENT or ENOTDIR when something is missing or in
  // the way, EXDEV when the way leads above the base, ELOOP after too many links.
  Result<Dir> resolve(std::span<const std::string> parts);

  // Returns the directory that the longest resolvable prefix of `parts` leads to and that prefix's
  // length, for `parts` that do not resolve as a whole.
  Result<std::pair<Dir, std::size_t>> deepestExisting(std::span<const std::string> parts);

  // Creates the directory `name` in `parent` with `mode` (before the umask) and opens it; a directory
  // already there is opened instead. The bool tells whether it was created. `path` names it in errors.
  Result<std::pair<Dir, bool>> makeDir(const Dir& parent, const std::string& name, mode_t mode,
                                       const std::string& path);

  // Whether the symbolic-link text `target`, followed from the directory `dirFd` that lies `depth`
  // levels below the base, stays below the base: as text, and through the links that exist now,
  // with whatever does not exist (yet) taken as text. All calls on one tree share a budget of
  // kMaxLinkLookups names looked up; past it they fail.
  Result<bool> leadsInside(int dirFd, std::size_t depth, std::string_view target);

  // Where the directory `key` lies, when it was met.
  const Place* placeOf(const NodeKey& key) const;

  // Makes every tree opened later resolve this way (nothing: the best the kernel offers).
  static void setResolutionForTesting(std::optional<Resolution> resolution);

 private:
  DestinationTree(utils::Fd base, std::string path, NodeKey key, Resolution resolution);

  Result<Dir> resolveByKernel(std::span<const std::string> parts);
  Result<Dir> resolveByWalk(std::span<const std::string> parts);
  std::string pathOf(std::span<const std::string> parts) const;

  utils::Fd base_;
  std::string path_;
  NodeKey baseKey_;
  Resolution resolution_;
  std::unordered_map<NodeKey, Place, NodeKeyHash> places_;
  std::int64_t lookupsLeft_ = kMaxLinkLookups;
};

}  // namespace kolv::tarutils
