// The private directory a package file is unpacked into: $TMPDIR/<parent>/<10 random letters>, or
// below /tmp; the parent is kolv for a repository's intake. Only the running user can reach it, and it
// is removed on every way out of the command. A run holds an advisory lock on its directory while it
// lives, so a directory whose lock is free belongs to a killed run and the next run using the same
// parent removes it, whichever program made it. A parent name taken by another user or by something
// other than a directory is passed over for the next one, never used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::package {

// The parent a repository's intake unpacks below: one name for every user, so it belongs to
// whoever made it first.
inline constexpr std::string_view kScratchParent = "kolv";

// Returns the parents a repository's intake tries in turn: the shared kolv, then kolv-<uid> of the
// running user, for when another user made the shared one first.
std::vector<std::string> IntakeParents();

class ScratchDir {
 public:
  // Makes a new directory with a fresh random name (0700, created exclusively), locked, in the first
  // of `parentNames` (non-empty) below the base that is a directory of the running user's own: each
  // is made 0700 when absent and closed to others, and the directories of killed runs are removed
  // from the one used. When every name is taken by something else, the directory is a fresh one
  // beside them instead (<base>/<last name>-XXXXXX), which no run sweeps. Each name passed over is
  // logged as a warning under the program `module`, as are failures of the sweep.
  static Result<ScratchDir> Create(std::string module, const std::vector<std::string>& parentNames = IntakeParents());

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
  // Sweeps the parent open at `parentFd` and makes the directory in it.
  static Result<ScratchDir> createIn(const std::string& parent, int parentFd, std::string module);
  std::string path_;      // empty once removed or moved from
  std::string module_;    // the program the warnings are logged under
  kolv::utils::Fd lock_;  // the directory itself, locked while it exists
};

}  // namespace kolv::package
