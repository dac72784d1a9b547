#include "common/utils/colour.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/utils/fd.hpp"
#include "support/scopedEnv.hpp"

namespace kolv::utils {
namespace {

// Opens a pseudo-terminal and returns its terminal side (the side a program writes to), kept open by
// the returned controlling side; both empty when the system has none to give.
struct Terminal {
  Fd controller, terminal;
};

Terminal openTerminal() {
  Terminal t;
  t.controller = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.controller || ::grantpt(t.controller.get()) != 0 || ::unlockpt(t.controller.get()) != 0) return {};
  const char* name = ::ptsname(t.controller.get());
  if (name == nullptr) return {};
  t.terminal = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  return t;
}

TEST(Colour, TerminalAndEnvironmentDecide) {
  const Terminal tty = openTerminal();
  if (!tty.terminal) GTEST_SKIP() << "no pseudo-terminal available";
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const Fd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);

  struct Case {
    std::optional<std::string> noColour, term;
    bool onTerminal;  // the answer for the terminal; a pipe never gets colour
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "xterm-256color", true},
      {"", "xterm", true},  // set but empty: not a request
      {"1", "xterm", false},
      {"0", std::nullopt, false},  // any value counts, even one that reads as "no"
      {"false", "xterm", false},
      {std::nullopt, "dumb", false},
      {"", "dumb", false},
      {std::nullopt, "", true},
      {std::nullopt, "dumber", true},
      {std::nullopt, "DUMB", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.noColour) + " " + ::testing::PrintToString(c.term));
    kolv::testing::ScopedEnv noColour("NO_COLOR", c.noColour);
    kolv::testing::ScopedEnv term("TERM", c.term);
    EXPECT_EQ(WantColour(tty.terminal.get()), c.onTerminal);
    EXPECT_FALSE(WantColour(writeEnd.get()));
  }
}

}  // namespace
}  // namespace kolv::utils
