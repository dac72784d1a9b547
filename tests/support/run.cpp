/*
 * Runs a program through posix_spawn with one pipe per standard stream, writes its standard input,
 * then drains stdout and stderr together until both close, and reaps it. Pipe owns both ends of
 * one pipe and closes whichever are still open when destroyed. SpawnArrays builds the
 * null-terminated argument and environment arrays from strings that must outlive the spawn call.
 * lines and logLines split captured output for assertions.
 */
#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kolv::testing {

namespace {

// Both ends are created close-on-exec, so only the ends duplicated onto descriptors 0, 1 and 2
// reach the program.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Setting the slot to -1 keeps the destructor from closing the descriptor a second time.
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

}  // namespace

SpawnArrays::SpawnArrays(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // These pointers point into the caller's argv strings, so argv must outlive the arrays; the
  // const_cast is needed because posix_spawn takes char* const[].
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // envp is filled only after envStrings is complete, because growing that vector could move the
  // strings and leave earlier pointers dangling.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
  // A nonempty cwd makes the child change directory before exec; an empty one keeps the caller's.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  SpawnArrays arrays(argv, options.env);

  pid_t pid = -1;
  // argv[0] is taken as a path, with no PATH search, and envp is the child's whole environment.
  const int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, arrays.args.data(), arrays.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv.at(0) + " failed");
  // The parent closes its copies of the child's ends; while it held the write ends of out and err,
  // its reads would never see end of file.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  // The whole text is written before any output is read; a short write resumes where it stopped,
  // and a failed or zero-length write stops the feeding.
  if (options.stdinText) {
    std::string_view rest = *options.stdinText;
    while (!rest.empty()) {
      const ssize_t n = ::write(in.fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Closing the write end gives the child end of file on standard input, also when stdinText is
  // absent.
  in.closeEnd(1);

  RunResult result;
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  // A stream counts as open until a read returns 0 or fails with anything but EINTR; a poll error
  // other than EINTR ends the loop with whatever was gathered.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A negative descriptor makes poll ignore that entry from then on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that ended by a signal gets exit code -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// For example, "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and "" gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> logLines(const std::string& text) {
  // The anchor means only a timestamp at the very start of a line counts; m.suffix() keeps the
  // rest of the line.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    std::smatch m;
    if (std::regex_search(line, m, prefix)) {
      out.push_back(m.suffix());
    } else {
      ADD_FAILURE() << "log line without timestamp: " << line;
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace kolv::testing
