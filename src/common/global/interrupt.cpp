#include "common/global/interrupt.hpp"

#include <atomic>
#include <iterator>

namespace kolv::global {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
static_assert(std::size(kSignals) == TerminationSignals::kCount);

// Atomic rather than volatile: the handler runs on whichever thread the signal lands on, and the
// others (extraction inflates on a thread of its own) must see its record.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

// Async-signal-safe: one lock-free exchange. The first signal is kept; a second one finds the run
// already unwinding.
extern "C" void recordSignal(int signal) {
  int none = 0;
  received.compare_exchange_strong(none, signal);
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

TerminationSignals::TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked call must come back and look. SA_RESETHAND: a second signal, sent by
  // someone who will not wait for the clean-up, ends the run at once.
  action.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &previous_[i]);
    // A signal ignored by whoever started us (nohup, a background job of a script) stays ignored.
    if (previous_[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kSignals[i], &action, nullptr);
  }
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
}

int TerminationSignal() { return received; }

Status CheckInterrupted() {
  const int signal = received;
  if (signal == 0) return {};
  return fail(Error(fmt::format("interrupted by {}", signalName(signal)), ErrorKind::Interrupted));
}

}  // namespace kolv::global
