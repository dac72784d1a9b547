// The private directory a package is unpacked into: $TMPDIR/kolv/<10 random letters>, or below /tmp.
// Only the running user can reach it, and it is removed on every way out of the command.
#pragma once

#include <string>

#include "common/global/error.hpp"

namespace kolv::repo::utils {

class ScratchDir {
 public:
  // Creates <base>/kolv (0700, refused unless it is a real directory owned by this user) and in it a
  // new directory with a fresh random name (0700, created exclusively).
  static Result<ScratchDir> Create();

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removes the directory if Remove() has not; errors are ignored here.
  ~ScratchDir();

  const std::string& path() const { return path_; }
  // Removes the directory and everything in it, reporting failures.
  Status Remove();

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once removed or moved from
};

}  // namespace kolv::repo::utils
