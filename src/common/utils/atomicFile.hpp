// A file written under a temporary name beside its target and renamed over the target only once it
// is complete, so that readers see either the old file or the whole new one, never a part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::utils {

class AtomicFile {
 public:
  // Creates a new, empty temporary file ".<base name>.<random>" in the target's directory with
  // `mode` (before the umask), holding an exclusive flock on it while it lives, so that a sweep of
  // abandoned temporary files (which takes the lock first) never removes one still being written,
  // whichever program writes it. Errors name the target.
  static Result<AtomicFile> create(const std::string& target, mode_t mode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return temp_; }

  // Flushes the file to stable storage, closes it and renames it over the target.
  Status commit();

 private:
  AtomicFile(std::string target, std::string temp, Fd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::string target_;
  std::string temp_;  // empty once committed or moved from
  Fd fd_;
};

// Returns the base name of the target whose temporary file is named `name` (".<target>.<8 letters>"),
// or nothing when `name` is not such a name. Lets the owner of a directory find what a writer killed
// before its commit left behind.
std::optional<std::string_view> AtomicFileTarget(std::string_view name);

// Replaces `path` with `data` through an AtomicFile. A regular file already at `path` keeps its
// permission bits; otherwise the file gets `newFileMode` less the umask. A symbolic link at `path` is
// replaced, not followed. On any failure `path` is left as it was and no temporary file remains.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace kolv::utils
