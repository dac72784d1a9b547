/*
 * Starts programs that run alongside the test, with standard input from /dev/null and stdout and
 * stderr written to files in a temporary directory owned by each Child. A Child holds its pid
 * until wait() reaps it and sets it to -1. After that, signal, wait and waitAtMost all throw, and
 * the destructor reaps any child that was never waited for. signalSelfSoon forks a helper that
 * signals the parent.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kolv::testing {

void signalSelfSoon(int signal) {
  const pid_t self = ::getpid();
  // The helper is never reaped here; std::_Exit ends it without running the destructors and exit
  // handlers it copied from the test process.
  if (::fork() == 0) {
    ::usleep(100 * 1000);
    ::kill(self, signal);
    std::_Exit(0);
  }
}

namespace {

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Any error other than EINTR, such as a child already reaped elsewhere, yields -1, just as
    // death by a signal does.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  if (options.stdinText) throw std::invalid_argument("Child does not feed standard input");
  // outputDir_ is a member, so its directory already exists when these paths are made.
  const std::string out = outputDir_ / "out", err = outputDir_ / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  SpawnArrays arrays(argv, options.env);

  const int rc = posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, arrays.args.data(), arrays.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv.at(0) + " failed");
}

Child::~Child() {
  // This blocks until the child ends, so a child that never ends keeps the test from finishing.
  if (pid_ > 0) waitFor(pid_);
}

void Child::signal(int signal) const {
  if (pid_ <= 0) throw std::logic_error("Child::signal after wait");
  ::kill(pid_, signal);
}

RunResult Child::wait() {
  if (pid_ <= 0) throw std::logic_error("Child::wait called twice");
  RunResult result;
  result.exitCode = waitFor(pid_);
  // pid_ is cleared before the files are read, so a second wait() is refused even if reading fails
  // the test.
  pid_ = -1;
  result.out = readFile(outputDir_ / "out");
  result.err = readFile(outputDir_ / "err");
  return result;
}

Child::BoundedResult Child::waitAtMost(double seconds) {
  if (pid_ <= 0) throw std::logic_error("Child::waitAtMost after wait");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool inTime = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOWAIT leaves the child to wait() below; si_pid stays 0 while it runs.
    siginfo_t info{};
    // waitid with WNOHANG returns 0 while the child still runs, leaving si_pid at 0; the loop then
    // checks again every 10 ms.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      inTime = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After SIGKILL, wait() still reaps the child and returns what it wrote so far, with exit code
  // -1.
  if (!inTime) ::kill(pid_, SIGKILL);
  return {wait(), inTime};
}

}  // namespace kolv::testing
