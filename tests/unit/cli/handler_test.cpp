// The start, failure line and end that both programs' handlers share.
#include "common/cli/handler.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/global/global.hpp"
#include "common/utils/fs.hpp"
#include "support/scopedEnv.hpp"
#include "support/tempdir.hpp"

namespace kolv::cli {
namespace {

using kolv::testing::ScopedEnv;
using kolv::testing::TempDir;

// Returns the lines of `text` with the logger's date and time taken off the front.
std::vector<std::string> undated(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    const bool dated = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ';
    lines.push_back(dated ? line.substr(20) : line);
  }
  return lines;
}

// A tree with one command, "prog run", whose handler is `handler`.
std::unique_ptr<Command> treeWith(Handler handler) {
  auto root = std::make_unique<Command>(CommandSpec{"prog", "p", "", 0, nullptr});
  root->AddBoolFlag("verbose", "v", "Verbose mode", /*persistent=*/true);
  root->AddCommand({"run", "r", "", 0, std::move(handler)});
  return root;
}

int execute(Command& root, std::vector<std::string> words) {
  words.insert(words.begin(), "prog");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  return root.Execute(static_cast<int>(argv.size()), argv.data(), out, err);
}

TEST(StartHandler, PreparesTheCommandOrReportsWhyNot) {
  TempDir config;
  const ScopedEnv env("KOLV_CONFIG_DIR", config.path());
  const std::string broken = "[daemon\nsocket = 1\n";
  struct Case {
    const char* name;
    std::string configText;  // written as config.toml unless empty
    bool verbose;
    int status;  // -1: started
    std::vector<std::string> err;
  } cases[] = {
      {"no configuration", "", false, -1, {"[common] [config.GetConfigManager] INFO: Config file not found"}},
      {"verbose", "", true, -1, {"[common] [config.GetConfigManager] INFO: Config file not found"}},
      // Without a logger to trust, the error goes out as a bare line.
      {"broken configuration", broken, false, 1, {"While parsing config: "}},
      // Verbose, the line of CmdPrepare names the program it runs in.
      {"broken configuration, verbose",
       broken,
       true,
       1,
       {"[common] [config.GetConfigManager] ERROR: Config file found but another error occurred",
        "[builder] [utils.CmdPrepare] ERROR: While parsing config: ", "While parsing config: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.configText.empty()) {
      std::ignore = ::unlink((config / "config.toml").c_str());
    } else {
      kolv::testing::writeFile(config / "config.toml", c.configText);
    }
    std::optional<std::expected<HandlerStart, int>> started;
    auto root = treeWith([&](const Invocation& inv) -> Status {
      started = startHandler(inv, "builder", "clean");
      return {};
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(execute(*root, c.verbose ? std::vector<std::string>{"run", "-v"} : std::vector<std::string>{"run"}), 0);
    const auto err = undated(::testing::internal::GetCapturedStderr());
    const bool verbose = global::Verbose();
    global::SetGlobals(false);
    ASSERT_TRUE(started.has_value());

    // The parser's own words follow "While parsing config: "; the lines are compared up to them.
    ASSERT_EQ(err.size(), c.err.size()) << ::testing::PrintToString(err);
    for (std::size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i].substr(0, c.err[i].size()), c.err[i]);
    EXPECT_EQ(verbose, c.verbose);
    if (c.status != -1) {
      ASSERT_FALSE(*started);
      EXPECT_EQ(started->error(), c.status);
      continue;
    }
    ASSERT_TRUE(*started);
    EXPECT_EQ((*started)->log.Module, "builder");
    EXPECT_EQ((*started)->log.Submodule, "clean");
    EXPECT_EQ((*started)->cwd, utils::currentDir().value());
  }
}

Result<int> step(int n, int failAt) {
  if (n == failAt) return failf("step {} failed", n);
  return n;
}

Status check(int n, int failAt) {
  if (n == failAt) return failf("step {} failed", n);
  return {};
}

// Four steps in each of the ways a handler writes one; `done` records those that finished.
int handler(const logger::Logger& log, int failAt, std::vector<int>& done) {
  ASSIGN_OR_EXIT(log, const int first, step(1, failAt));
  done.push_back(first);
  TRY_OR_EXIT(log, check(2, failAt));
  done.push_back(2);
  auto third = step(3, failAt);  // checked where it stands, and used afterwards
  TRY_OR_EXIT(log, third);
  done.push_back(*third);
  if (auto fourth = check(4, failAt); !fourth) return reportFailure(log, fourth.error().wrap("last"));
  done.push_back(4);
  return 0;
}

TEST(HandlerFailure, FailedStepLogsOneErrorLineAndStopsWithStatusOne) {
  const logger::Logger log = logger::NewLogger("prog", "run");
  struct Case {
    int failAt;
    std::vector<int> done;
    std::string err;
  } cases[] = {
      {1, {}, "[prog] [run] ERROR: step 1 failed"},
      {2, {1}, "[prog] [run] ERROR: step 2 failed"},
      {3, {1, 2}, "[prog] [run] ERROR: step 3 failed"},
      {4, {1, 2, 3}, "[prog] [run] ERROR: last: step 4 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    std::vector<int> done;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handler(log, c.failAt, done), 1);
    EXPECT_EQ(undated(::testing::internal::GetCapturedStderr()), std::vector<std::string>{c.err});
    EXPECT_EQ(done, c.done);
  }
  std::vector<int> done;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(handler(log, 0, done), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));
}

// A handler that raises `signal` (unless 0) and then returns `status`.
ExitStatusHandler raiseThenReturn(int signal, int status) {
  return [=](const Invocation&) {
    if (signal != 0) std::raise(signal);
    return status;
  };
}

TEST(ExitingHandler, StatusEndsTheProcessAndSignalsDieOrUnwind) {
  for (const OnSignal mode : {OnSignal::Die, OnSignal::Unwind}) {
    SCOPED_TRACE(mode == OnSignal::Die ? "die" : "unwind");
    // Success returns to the parser, which returns 0.
    auto quiet = treeWith(exitingHandler(raiseThenReturn(0, 0), mode));
    EXPECT_EQ(execute(*quiet, {"run"}), 0);

    EXPECT_EXIT(
        {
          auto root = treeWith(exitingHandler(raiseThenReturn(0, 3), mode));
          execute(*root, {"run"});
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
  }

  // The builder's handlers die of a termination signal; the repository's unwind and exit 128 + 15.
  EXPECT_EXIT(
      {
        auto root = treeWith(exitingHandler(raiseThenReturn(SIGTERM, 0), OnSignal::Die));
        execute(*root, {"run"});
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        auto root = treeWith(exitingHandler(raiseThenReturn(SIGTERM, 0), OnSignal::Unwind));
        execute(*root, {"run"});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
}  // namespace kolv::cli
