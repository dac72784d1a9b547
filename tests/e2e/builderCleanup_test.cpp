// kolv-builder's clean-up as a packager meets it: read-only trees a stage leaves, a workspace that
// cannot be removed, termination signals during a stage and during the pack, and builds killed
// outright. Whatever happens, a package holds only what its own build installed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/oracles.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"
#include "support/unprivileged.hpp"

namespace kolv::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPackage = "out/p-1-1.x86_64.kolv.tar.gz";

// The install script takes what to do from the file `mode` beside the package directory, so that
// one recipe serves every build of a test: install <mode>/file in a read-only tree, leaving another
// read-only tree in work; with "writable" leave nothing read-only; with "hang" write its own and a
// background job's process ids and sleep; with "pack" install a large file to pack.
const std::string kInstall = R"(#!/bin/sh
mode=$(cat ../../mode)
case $mode in
  hang)
    mkdir "$KOLV_INSTALL_DIR/hang" && echo hang > "$KOLV_INSTALL_DIR/hang/file"
    sleep 300 & echo $! > ../../job.pid
    echo $$ > ../../stage.pid
    wait ;;
  pack)
    mkdir "$KOLV_INSTALL_DIR/pack" && ln ../../big "$KOLV_INSTALL_DIR/pack/big" ;;
  writable)
    mkdir "$KOLV_INSTALL_DIR/writable" && echo writable > "$KOLV_INSTALL_DIR/writable/file" ;;
  *)
    mkdir "$KOLV_INSTALL_DIR/$mode" && echo "$mode" > "$KOLV_INSTALL_DIR/$mode/file"
    # Build tools leave read-only trees behind.
    mkdir -p obj/deep && touch obj/deep/o.o && chmod -R a-w obj "$KOLV_INSTALL_DIR/$mode" ;;
esac
)";

class BuilderCleanupTest : public ::testing::Test {
 protected:
  BuilderCleanupTest() {
    writeFile(box / "p/KOLVBUILD.toml",
              "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n");
    writeFile(box / "p/install.sh", kInstall, 0755);
  }

  void setMode(const std::string& mode) { writeFile(box / "mode", mode + "\n"); }

  // What the package file holds, as GNU tar lists it.
  std::string listing() const { return shell(box.root(), std::string("tar -tzf ") + kPackage).out; }

  // The workspace, its mark and the hidden files of the output directory: what no finished build leaves.
  std::string leftovers() const {
    return shell(box.root(), "ls -d p/work p/wrap p/.kolv-workspace-unfinished 2>/dev/null; find out -name '.*'").out;
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{builderProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, RunOptions{.cwd = box.cwd, .env = box.env(), .stdinText = {}});
  }

  // A hidden file in the output directory: the package file being written.
  bool packing() const { return !shell(box.root(), "find out -name '.p-*'").out.empty(); }

  Sandbox box;
};

bool waitFor(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The process id a stage wrote to `path`; 0 when there is none yet.
pid_t pidIn(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  return in >> pid ? pid : 0;
}

// Runs `args` and returns its exit status and standard error as one text, for unprivileged bodies.
std::string report(const Sandbox& box, const std::vector<std::string>& args) {
  const auto r = box.builder(args);
  return fmt::format("{}\n{}", r.exitCode, r.err);
}

// As an ordinary user: read-only trees go with the clean-up, so the next build with another install
// set packs only its own files; clean removes what --no-clean kept.
TEST_F(BuilderCleanupTest, ReadOnlyTreesAreRemovedAndNeverPackedAgain) {
  const auto text = runUnprivileged(box.root(), [&] {
    std::string out;
    // One statement per step: the operands of + may be evaluated in any order.
    for (const std::string mode : {"first", "second"}) {
      setMode(mode);
      out += report(box, {"build", "p", "-o", "out"}) + "--\n";
      out += leftovers() + "--\n";
      out += listing() + "==\n";
    }
    setMode("kept");
    out += report(box, {"build", "p", "-o", "out", "--no-clean"}) + "==\n";
    out += report(box, {"clean", "p"}) + "--\n";
    out += leftovers() + "==\n";
    return out;
  });
  if (!text) GTEST_SKIP() << "cannot switch to an unprivileged user";
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = text->find("==\n", at);
    ASSERT_NE(end, std::string::npos) << *text;
    parts.push_back(text->substr(at, end - at));
    at = end + 3;
  }
  ASSERT_EQ(parts.size(), 4U) << *text;
  for (const std::string mode : {"first", "second"}) {
    const std::string& part = parts[mode == std::string("first") ? 0 : 1];
    SCOPED_TRACE(part);
    EXPECT_TRUE(part.starts_with("0\n"));
    EXPECT_THAT(part, Not(HasSubstr("ERROR")));
    EXPECT_THAT(part, HasSubstr("INFO: Done!\n--\n--\n"));  // nothing left over
    EXPECT_TRUE(part.ends_with(fmt::format("KOLVPACKAGE.toml\ninstall/\ninstall/{0}/\ninstall/{0}/file\n", mode)));
  }
  EXPECT_TRUE(parts[2].starts_with("0\n")) << parts[2];
  EXPECT_TRUE(parts[3].starts_with("0\n")) << parts[3];
  EXPECT_TRUE(parts[3].ends_with("[builder] [clean] INFO: Done!\n--\n")) << parts[3];
}

// A directory of another user in the workspace cannot be removed: build and clean say so and fail,
// and the next build refuses to start on it rather than pack it.
TEST_F(BuilderCleanupTest, WorkspaceThatCannotBeRemovedIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root to make";
  setMode("writable");
  const auto kept = runUnprivileged(box.root(), [&] { return report(box, {"build", "p", "-o", "out", "--no-clean"}); });
  if (!kept) GTEST_SKIP() << "cannot switch to an unprivileged user";
  ASSERT_TRUE(kept->starts_with("0\n")) << *kept;
  // Made by root after the tree was given away, so that it stays root's.
  writeFile(box / "p/work/foreign/file", "root's");
  ASSERT_EQ(::chmod((box / "p/work/foreign").c_str(), 0755), 0);
  const std::string cause = "unlink " + (box / "p/work/foreign/file") + ": Permission denied";
  setMode("second");

  const auto text = runUnprivileged(box / "home", [&] {
    std::string out = report(box, {"build", "p", "-o", "out"}) + "==\n";
    out += report(box, {"clean", "p"}) + "==\n";
    out += report(box, {"build", "p", "-o", "out"});
    return out;
  });
  ASSERT_TRUE(text);
  const std::size_t first = text->find("==\n");
  const std::size_t second = text->find("==\n", first + 3);
  ASSERT_NE(second, std::string::npos) << *text;
  const std::string built = text->substr(0, first);
  const std::string cleaned = text->substr(first + 3, second - first - 3);
  const std::string again = text->substr(second + 3);

  EXPECT_TRUE(built.starts_with("1\n")) << built;
  EXPECT_THAT(built, Not(HasSubstr("Done!")));
  EXPECT_TRUE(built.ends_with("\nError: clean-up: " + cause + "\n")) << built;

  EXPECT_TRUE(cleaned.starts_with("1\n")) << cleaned;
  EXPECT_THAT(cleaned, Not(HasSubstr("Done!")));
  EXPECT_TRUE(cleaned.ends_with("[builder] [clean] ERROR: " + cause + "\n")) << cleaned;

  EXPECT_TRUE(again.starts_with("1\n")) << again;
  EXPECT_THAT(lines(again), Contains(HasSubstr("[builder] [build] WARNING: removing " + (box / "p/work") +
                                               ", left by a build that did not finish")));
  EXPECT_TRUE(again.ends_with("\nError: " + cause + "\n")) << again;
  EXPECT_THAT(again, Not(HasSubstr("Running: Install")));
  EXPECT_TRUE(exists(box / "p/work/foreign/file"));
}

// SIGTERM, SIGINT and SIGHUP during a stage and during the pack: the stage's processes are stopped,
// the workspace and the half-written package file removed, and the run ends with 128 + the number.
TEST_F(BuilderCleanupTest, TerminationSignalsStopTheBuildAndCleanUp) {
  ASSERT_EQ(shell(box.root(), "head -c 67108864 /dev/urandom > big").exitCode, 0);
  struct Case {
    int signal;
    const char* name;
    const char* mode;  // hang: signalled during the install stage; pack: during the pack
  } cases[] = {
      {SIGTERM, "SIGTERM", "hang"}, {SIGINT, "SIGINT", "hang"}, {SIGHUP, "SIGHUP", "hang"},
      {SIGTERM, "SIGTERM", "pack"}, {SIGINT, "SIGINT", "pack"}, {SIGHUP, "SIGHUP", "pack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.mode));
    ASSERT_EQ(shell(box.root(), "rm -rf out stage.pid job.pid").exitCode, 0);
    setMode(c.mode);
    auto child = start({"build", "p", "-o", "out"});
    const bool hang = c.mode == std::string("hang");
    ASSERT_TRUE(waitFor([&] { return hang ? pidIn(box / "stage.pid") != 0 : packing(); }));
    child->signal(c.signal);
    const auto r = child->wait();

    EXPECT_EQ(r.exitCode, 128 + c.signal) << r.err;
    EXPECT_EQ(lines(r.err).back(), fmt::format("Error: {}: interrupted by {}", hang ? "install" : "wrap", c.name));
    EXPECT_EQ(leftovers(), "");
    EXPECT_FALSE(exists(box / kPackage));
    if (hang) {
      // Killed processes take a moment to be gone.
      EXPECT_TRUE(waitFor([&] { return !processRunning(pidIn(box / "stage.pid")); }));
      EXPECT_TRUE(waitFor([&] { return !processRunning(pidIn(box / "job.pid")); }));
    }
  }
}

// Builds killed outright, in the install stage and in the pack: the next build removes what they
// left, says so, and packs only its own files. A workspace kept by --no-clean is reused as written.
TEST_F(BuilderCleanupTest, KilledBuildsLeaveNothingToTheNextOne) {
  ASSERT_EQ(shell(box.root(), "head -c 67108864 /dev/urandom > big").exitCode, 0);
  const std::string removedWorkspace = "[builder] [build] WARNING: removing " + (box / "p/work") + " and " +
                                       (box / "p/wrap") + ", left by a build that did not finish";
  for (const std::string killedIn : {"hang", "pack"}) {
    SCOPED_TRACE(killedIn);
    ASSERT_EQ(shell(box.root(), "rm -rf out stage.pid job.pid").exitCode, 0);
    setMode(killedIn);
    auto child = start({"build", "p", "-o", "out"});
    ASSERT_TRUE(waitFor([&] { return killedIn == "hang" ? pidIn(box / "stage.pid") != 0 : packing(); }));
    child->signal(SIGKILL);
    child->wait();
    if (killedIn == "hang") {
      // The stage outlives a killed builder in its own process group; the test ends it.
      ASSERT_EQ(::kill(-pidIn(box / "stage.pid"), SIGKILL), 0);
    } else {
      ASSERT_TRUE(packing());
    }
    ASSERT_TRUE(exists(box / "p/work"));

    const std::string hidden = shell(box.root(), "find out -name '.*'").out;
    setMode("good");
    const auto r = box.builder({"build", "p", "-o", "out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto logged = logLines(r.err);
    EXPECT_THAT(logged, Contains(removedWorkspace));
    for (const std::string& path : lines(hidden)) {
      EXPECT_THAT(logged, Contains("[builder] [build] WARNING: removed " + (box / path) +
                                   ", left by a build that did not finish"));
    }
    EXPECT_EQ(listing(), "KOLVPACKAGE.toml\ninstall/\ninstall/good/\ninstall/good/file\n");
    EXPECT_EQ(leftovers(), "");
  }

  // Two --no-clean builds in a row: the second packs the first one's files too, as documented.
  for (const std::string mode : {"first", "second"}) {
    setMode(mode);
    const auto r = box.builder({"build", "p", "-o", "out", "--no-clean"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("WARNING")));
  }
  EXPECT_EQ(listing(),
            "KOLVPACKAGE.toml\ninstall/\ninstall/first/\ninstall/first/file\ninstall/second/\ninstall/second/file\n");
  EXPECT_FALSE(exists(box / "p/.kolv-workspace-unfinished"));
}

}  // namespace
}  // namespace kolv::testing
