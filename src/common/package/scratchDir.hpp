// The private directory a package file is unpacked into: $TMPDIR/<parent>/<10 random letters>, or
// below /tmp; the parent is kolv for a repository's intake. Only the running user can reach it, and it
// is removed on every way out of the command. A run holds an advisory lock on its directory while it
// lives, so a directory whose lock is free belongs to a killed run and the next run using the same
// parent removes it, whichever program made it.
#pragma once

#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::package {

// The parent a repository's intake unpacks below: one name for every user, so it belongs to
// whoever made it first.
inline constexpr std::string_view kScratchParent = "kolv";

class ScratchDir {
 public:
  // Creates <base>/<parentName> (0700, refused unless it is a real directory owned by this user),
  // removes the directories of killed runs from it, and makes in it a new directory with a fresh random
  // name (0700, created exclusively), locked. Warnings are logged under the program `module`.
  static Result<ScratchDir> Create(std::string module, std::string_view parentName = kScratchParent);

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removes the directory if Remove() has not; a failure is logged as a warning.
  ~ScratchDir();

  const std::string& path() const { return path_; }
  // Removes the directory and everything in it, reporting failures.
  Status Remove();

 private:
  ScratchDir(std::string path, std::string module) : path_(std::move(path)), module_(std::move(module)) {}
  std::string path_;      // empty once removed or moved from
  std::string module_;    // the program the warnings are logged under
  kolv::utils::Fd lock_;  // the directory itself, locked while it exists
};

}  // namespace kolv::package
