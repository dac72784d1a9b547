// The mark of a run that changes a package's workspace (a build, `clean`): a file beside the
// workspace, made before the run touches it and removed once the run has left it as it means to.
// Found by a later run, it says the workspace is a half-done one that a killed run left, which no
// build may pack. While a run lives it holds a lock on the mark, so a second run on the same package
// directory is refused instead of taking the first one's workspace for abandoned.
#pragma once

#include <string>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::builder::utils {

class WorkspaceMark {
 public:
  // Creates FileWorkspaceMark of `pkgPath` unless it is there and locks it. Fails with
  // "<mark>: another kolv-builder run is using this workspace" while another run holds it, or when it
  // is anything but a regular file.
  static Result<WorkspaceMark> Take(const std::string& pkgPath);

  WorkspaceMark(WorkspaceMark&&) noexcept = default;
  WorkspaceMark& operator=(WorkspaceMark&&) = delete;
  WorkspaceMark(const WorkspaceMark&) = delete;
  WorkspaceMark& operator=(const WorkspaceMark&) = delete;
  // Lets go of the lock; a mark not cleared stays for the next run to find.
  ~WorkspaceMark() = default;

  // Whether the mark was there before Take: a run that never finished left it.
  bool LeftOver() const { return leftOver_; }
  // Removes the mark: the workspace is gone, or kept on purpose by a run that finished.
  Status Clear();

 private:
  WorkspaceMark(std::string path, kolv::utils::Fd fd, bool leftOver)
      : path_(std::move(path)), fd_(std::move(fd)), leftOver_(leftOver) {}

  std::string path_;
  kolv::utils::Fd fd_;  // open and locked until cleared
  bool leftOver_;
};

}  // namespace kolv::builder::utils
