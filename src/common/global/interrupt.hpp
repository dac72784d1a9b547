// Termination signals as a value: while a command runs, SIGTERM, SIGINT and SIGHUP only record
// themselves, and the places where a run waits or moves bytes turn the record into an error, so that
// ordinary unwinding removes what the run made before the process ends.
#pragma once

#include <csignal>

#include "common/global/error.hpp"

namespace kolv::global {

// While alive, catches SIGTERM, SIGINT and SIGHUP with a handler that only records the signal.
// SA_RESTART is off, so a blocking call returns EINTR and its caller can look. The previous
// dispositions come back when this goes away.
class TerminationSignals {
 public:
  TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals();

  static constexpr int kCount = 3;

 private:
  struct sigaction previous_[kCount];
};

// Returns the first termination signal received, or 0.
int TerminationSignal();

// Fails with an Error of kind Interrupted ("interrupted by SIGTERM") once a termination signal has arrived.
Status CheckInterrupted();

// Returns the exit status of a process ended by signal `signal`, as shells report it: 128 + the number.
inline int SignalExitStatus(int signal) { return 128 + signal; }

}  // namespace kolv::global
