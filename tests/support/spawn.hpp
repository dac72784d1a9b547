// Starts a program as a child process without waiting for it, so tests can run several at once. The
// child's output goes to files of its own, so no child ever blocks on a full pipe while the test
// waits for another one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::testing {

class Child {
 public:
  // Starts argv[0] with `options` (standard input is empty; options.stdinText is not supported).
  Child(const std::vector<std::string>& argv, const RunOptions& options);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for a child that wait() was not called for.
  ~Child();

  // Waits for the child to end and returns its status and output; once only.
  RunResult wait();

  // Waits at most `seconds` for the child to end, then kills it with SIGKILL; the result tells
  // whether it ended by itself in time.
  struct BoundedResult {
    RunResult result;
    bool inTime = false;
  };
  BoundedResult waitAtMost(double seconds);

  // Sends `signal` to the child, which must not have been waited for.
  void signal(int signal) const;

 private:
  TempDir outputDir_;
  pid_t pid_ = -1;
};

// Forks a child that sends `signal` to this process after 100 ms and ends; for tests of what a
// signal does to a call that is blocked by then. Call it only in a death-test child or a process of
// its own: the signal is meant to reach whatever the process is doing.
void signalSelfSoon(int signal);

}  // namespace kolv::testing
