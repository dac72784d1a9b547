// Termination signals while the handlers are installed: the process lives on, and the next read or
// write, even one already blocked, fails with an Interrupted error. Each case runs in a child process,
// since the record of a signal lasts for the rest of the process.
#include "common/global/interrupt.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/utils/fs.hpp"
#include "support/spawn.hpp"

namespace kolv::global {
namespace {

// Exits 0 when `status` failed as an interruption by `name`.
template <class T>
[[noreturn]] void exitOnInterrupted(const Result<T>& result, const std::string& name) {
  const bool ok = !result && result.error().isInterrupted() && result.error().message() == "interrupted by " + name;
  std::_Exit(ok ? 0 : 1);
}

TEST(TerminationSignals, SignalBecomesAnErrorOfTheNextRead) {
  struct Case {
    int signal;
    std::string name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const TerminationSignals signals;
          if (TerminationSignal() != 0 || !CheckInterrupted()) std::_Exit(2);
          std::raise(c.signal);
          if (TerminationSignal() != c.signal) std::_Exit(3);
          char byte = 0;
          exitOnInterrupted(utils::readSome(STDIN_FILENO, &byte, 1, "stdin"), c.name);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(TerminationSignals, BlockedReadReturnsAndWriteStops) {
  EXPECT_EXIT(
      {
        const TerminationSignals signals;
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        testing::signalSelfSoon(SIGTERM);
        ::alarm(5);  // a read that restarted after the signal would hang; SIGALRM fails the case instead
        char byte = 0;
        // Nothing is ever written: only the signal can end this read.
        exitOnInterrupted(utils::readSome(fds[0], &byte, 1, "pipe"), "SIGTERM");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        const TerminationSignals signals;
        std::raise(SIGINT);
        exitOnInterrupted(utils::writeAll(STDERR_FILENO, "x", "stderr"), "SIGINT");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TerminationSignals, IgnoredStaysIgnoredAndASecondSignalEndsTheRun) {
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        const TerminationSignals signals;
        std::raise(SIGHUP);
        std::_Exit(TerminationSignal() == 0 && CheckInterrupted() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        const TerminationSignals signals;
        std::raise(SIGINT);
        if (TerminationSignal() != SIGINT) std::_Exit(1);
        std::raise(SIGINT);  // nobody waits for the clean-up any more
        std::_Exit(2);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(TerminationSignals, PreviousDispositionComesBack) {
  EXPECT_EXIT(
      {
        { const TerminationSignals signals; }
        std::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace kolv::global
