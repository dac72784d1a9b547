#include "builder/utils/exec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/global/interrupt.hpp"
#include "common/utils/fs.hpp"
#include "support/oracles.hpp"
#include "support/scopedEnv.hpp"
#include "support/tempdir.hpp"

namespace kolv::builder::utils {
namespace {

using kolv::testing::ScopedEnv;
using kolv::testing::TempDir;

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

TEST(PrepareEnv, AppendsFourVariablesKeepingEachNameOnce) {
  const ScopedEnv target("KOLV_TARGET", "inherited-target");
  const ScopedEnv name("KOLV_PACKAGE_NAME", std::nullopt);
  const ScopedEnv version("KOLV_PACKAGE_VERSION", std::nullopt);
  const ScopedEnv install("KOLV_INSTALL_DIR", std::nullopt);
  const ScopedEnv pwd("PWD", "/where/the/builder/started");
  const ScopedEnv marker("KOLV_TEST_MARKER", "a=b");

  const ExecEnv env{.Pwd = "/elsewhere",
                    .PkgPath = "/srv/pkgs/hello/",
                    .Target = "aarch64-unknown-linux-gnu",
                    .PackageName = "hello",
                    .PackageVersion = "1.5"};
  const std::vector<std::string> entries = env.prepareEnv();

  std::map<std::string, std::string> values;
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    names.push_back(nameOf(entry));
    EXPECT_TRUE(values.emplace(names.back(), entry.substr(names.back().size() + 1)).second)
        << "twice: " << names.back();
  }
  EXPECT_EQ(values["KOLV_PACKAGE_NAME"], "hello");
  EXPECT_EQ(values["KOLV_PACKAGE_VERSION"], "1.5");
  EXPECT_EQ(values["KOLV_INSTALL_DIR"], "/srv/pkgs/hello/work/install");
  EXPECT_EQ(values["KOLV_TARGET"], "aarch64-unknown-linux-gnu");
  EXPECT_EQ(values["PWD"], "/where/the/builder/started");
  EXPECT_EQ(values["KOLV_TEST_MARKER"], "a=b");

  // The inherited entries keep their order, the replaced KOLV_TARGET included; the new names follow.
  std::vector<std::string> wantNames;
  for (char** entry = environ; *entry != nullptr; ++entry) wantNames.push_back(nameOf(*entry));
  wantNames.insert(wantNames.end(), {"KOLV_PACKAGE_NAME", "KOLV_PACKAGE_VERSION", "KOLV_INSTALL_DIR"});
  EXPECT_EQ(names, wantNames);
}

// A package directory with a `work` directory and an ExecEnv for it.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : pkg_(tmp_ / "pkg") { kolv::testing::writeFile(pkg_ + "/work/.keep", ""); }

  // Writes a shell script below the package directory and returns its path.
  std::string script(const std::string& name, const std::string& body, unsigned mode = 0755) {
    const std::string path = pkg_ + "/" + name;
    kolv::testing::writeFile(path, "#!/bin/sh\n" + body + "\n", mode);
    return path;
  }

  TempDir tmp_;
  std::string pkg_;
  ExecEnv env_{
      .Pwd = tmp_.path(), .PkgPath = pkg_, .Target = "x86_64-linux-gnu", .PackageName = "", .PackageVersion = ""};
};

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -USR2 $$", "signal: user defined signal 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Status ran = env_.Command(script("run.sh", c.body)).Run();
    EXPECT_EQ(ran ? "" : ran.error().message(), c.want);
  }
}

TEST_F(ProcessTest, ReportsWhyTheChildCannotStart) {
  const std::string plain = script("plain.sh", "exit 0", 0644);
  const std::string runnable = script("run.sh", "exit 0");
  struct Case {
    std::string what, program, work, want;
  } cases[] = {
      {"no execute permission", plain, "dir", "fork/exec " + plain + ": Permission denied"},
      {"package directory as program", pkg_, "dir", "fork/exec " + pkg_ + ": Permission denied"},
      {"missing program", pkg_ + "/none.sh", "dir", "fork/exec " + pkg_ + "/none.sh: No such file or directory"},
      {"work removed", runnable, "missing", "chdir " + pkg_ + "/work: No such file or directory"},
      {"file instead of work", runnable, "file", "chdir " + pkg_ + "/work: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kolv::utils::removeAll(pkg_ + "/work"));
    if (c.work == "dir") {
      ASSERT_EQ(::mkdir((pkg_ + "/work").c_str(), 0755), 0);
    }
    if (c.work == "file") kolv::testing::writeFile(pkg_ + "/work", "");

    const Status ran = env_.Command(c.program).Run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.want);
  }
}

TEST_F(ProcessTest, PassesArgumentsAndFindsRelativeProgramFromBuilderDirectory) {
  script("args.sh", "printf '%s|' \"$0\" \"$@\" > args");
  const std::string before = *kolv::utils::currentDir();
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  // The child runs in work/, where "pkg/args.sh" does not exist.
  const Status ran = env_.Command("pkg/args.sh", {"two words", ""}).Run();
  ASSERT_EQ(::chdir(before.c_str()), 0);

  ASSERT_TRUE(ran) << ran.error().message();
  // A script sees the path the kernel executed as $0: the resolved one.
  EXPECT_EQ(kolv::testing::readFile(pkg_ + "/work/args"), pkg_ + "/args.sh|two words||");
}

// A termination signal to the builder reaches the stage's whole process group; what ignores it
// is killed, the stage itself after a grace period, a job it left once it ended. Each case runs in
// a child process, since the record of a signal lasts for the rest of the process.
TEST_F(ProcessTest, TerminationSignalStopsTheWholeStage) {
  struct Case {
    std::string what, leader;
  } cases[] = {
      {"a job that ignores the signal outlives the stage", "sleep 300"},
      {"the stage ignores the signal", "trap '' TERM; while :; do sleep 1; done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script signals the builder itself once the job is started and its number written.
    const std::string run = script("run.sh",
                                   "(trap '' TERM INT HUP; exec sleep 300) & echo $! > bg\n"
                                   "kill -TERM $PPID\n" +
                                       c.leader);
    EXPECT_EXIT(
        {
          const global::TerminationSignals signals;
          const Status ran = env_.Command(run).Run();
          if (ran || ran.error().message() != "interrupted by SIGTERM") std::_Exit(2);
          std::ifstream bg(pkg_ + "/work/bg");
          pid_t job = 0;
          if (!(bg >> job) || job <= 0) std::_Exit(3);
          // A killed process takes a moment to be gone.
          for (int wait = 0; wait < 5000 && kolv::testing::processRunning(job); ++wait) ::usleep(1000);
          std::_Exit(kolv::testing::processRunning(job) ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kolv::builder::utils
