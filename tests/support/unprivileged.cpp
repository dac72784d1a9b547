/*
 * Runs a function in a forked child and sends its text back through a pipe. When the test runs as
 * root, the child first hands a directory tree to user and group 65534 and switches to them. The
 * parent reads until the pipe closes, then judges the exit status: code 125 means the switch
 * failed and yields no value, and any other failure fails the test.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/utils/fd.hpp"

namespace kolv::testing {

namespace {

// The same id serves as both the user and the group.
constexpr uid_t kNobody = 65534;
constexpr int kCannotSwitch = 125;

// Changing the owner clears setuid and setgid, so the mode is put back afterwards.
bool giveAway(const std::filesystem::path& path) {
  struct stat st {};
  // lchown changes a link itself rather than its target.
  if (::lstat(path.c_str(), &st) != 0 || ::lchown(path.c_str(), kNobody, kNobody) != 0) return false;
  // A link has no mode of its own to restore, and chmod on it would act on its target.
  return S_ISLNK(st.st_mode) || ::chmod(path.c_str(), st.st_mode & 07777) == 0;
}

// The tree's root is given away first, then every entry below it; the first failure stops the
// walk.
bool giveAwayTree(const std::string& tree) {
  if (!giveAway(tree)) return false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!giveAway(it->path())) return false;
  }
  // An error while iterating counts as a failure too.
  return !ec;
}

bool dropRoot(const std::string& tree) {
  // Groups are changed before setuid, since the process could no longer change them once it has
  // left root.
  return giveAwayTree(tree) && ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

}  // namespace

std::optional<std::string> runUnprivileged(const std::string& tree, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  utils::Fd readEnd(fds[0]);
  utils::Fd writeEnd(fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    readEnd.reset();
    // A process that is not root skips the switch and runs the body as the current user.
    if (::geteuid() == 0 && !dropRoot(tree)) ::_exit(kCannotSwitch);
    const std::string text = body();
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(writeEnd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that fails with anything but EINTR, or writes nothing, exits with 1, which the
      // parent reports as a failure.
      if (n <= 0) ::_exit(1);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }

  // The parent closes its write end so that its read loop sees end of file once the child exits.
  writeEnd.reset();
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSwitch) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "unprivileged child ended with wait status " << status;
    // A failed child fails the test and returns placeholder text rather than nullopt, so callers
    // can tell it apart from a switch that could not be made.
    return "child failed";
  }
  return text;
}

}  // namespace kolv::testing
