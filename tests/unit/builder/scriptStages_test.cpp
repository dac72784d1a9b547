/*
 * Tests the four script stages against a temporary package directory. Each stage reads only its
 * own recipe key. It runs the named shell script from the package's work directory with package
 * and install variables in its environment. A failure is both returned and logged. The fixture
 * prepares the package tree in its constructor, and useRecipe must be called before a stage runs
 * because it fills the context's settings, which the stages read.
 */
#include "builder/buildsteps/scriptStages.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "builder/utils/cleanup.hpp"
#include "builder/utils/pkgPrepare.hpp"
#include "common/global/global.hpp"
#include "support/run.hpp"
#include "support/scopedEnv.hpp"
#include "support/tempdir.hpp"

namespace kolv::builder::buildsteps {
namespace {

using kolv::testing::TempDir;

// A recipe named hello, version 1.5, with the given script keys.
std::shared_ptr<config::Store> recipeWith(const std::map<std::string, std::string, std::less<>>& scripts) {
  auto recipe = std::make_shared<config::Store>();
  recipe->Set("package.name", "hello");
  // The version is stored as a number, and the install test expects the script to see it as the
  // text 1.5.
  recipe->Set("package.version", 1.5);
  // Each script is stored under its full key, such as install.script, beside the fixed name and
  // version.
  for (const auto& [key, text] : scripts) recipe->Set(key, text);
  return recipe;
}

// Calls SetGlobals(true) for its lifetime and SetGlobals(false) when destroyed.
// FailureIsReturnedAndLogged holds one while it expects an ERROR line on stderr, and the
// destructor keeps the setting from reaching later tests.
class VerboseOn {
 public:
  VerboseOn() { global::SetGlobals(true); }
  ~VerboseOn() { global::SetGlobals(false); }
};

// A prepared package directory; each test hands its recipe to the stages.
class ScriptStageTest : public ::testing::Test {
 protected:
  // pkg_ is built from tmp_, so tmp_ must stay declared before pkg_, because members initialize in
  // declaration order. EXPECT rather than ASSERT reports a failed setup but still lets the test
  // body run.
  ScriptStageTest() : pkg_(tmp_ / "pkg") { EXPECT_TRUE(utils::PkgPrepare(pkg_)); }

  void useRecipe(std::map<std::string, std::string, std::less<>> scripts, const std::string& target = "x86_64") {
    // Replaces the whole settings on each call, so a loop can switch recipes between cases.
    context_.settings = MakeSettings(tmp_.path(), target, pkg_, recipeWith(scripts), tmp_ / "out");
  }

  // Writes an executable shell script at `path`, relative to the package directory.
  void script(const std::string& path, const std::string& body, unsigned mode = 0755) {
    // Prepends the shebang. The default mode makes the script executable, and 0644 yields one that
    // exec refuses.
    kolv::testing::writeFile(pkg_ + "/" + path, "#!/bin/sh\n" + body + "\n", mode);
  }

  TempDir tmp_;
  std::string pkg_;
  BuildContext context_;
};

TEST_F(ScriptStageTest, InstallScriptRunsInWorkWithTheStageEnvironment) {
  // KOLV_TARGET is set in the test's own environment, so the env check below shows the stage
  // replacing an inherited value with the target given to MakeSettings.
  const kolv::testing::ScopedEnv inherited("KOLV_TARGET", "inherited-target");
  const std::string body =
      "pwd -P > \"$KOLV_INSTALL_DIR/cwd\"\n"
      "printf '%s\\n' \"$KOLV_PACKAGE_NAME\" \"$KOLV_PACKAGE_VERSION\" \"$KOLV_INSTALL_DIR\" \"$KOLV_TARGET\" "
      "> \"$KOLV_INSTALL_DIR/env\"\n"
      "echo relative > made-here";
  // Recipe paths resolve against the package directory: a leading slash still means
  // package-relative, dot segments collapse, and .. may step outside the package.
  struct Case {
    std::string text, location;  // the recipe's text and where the script really is
  } cases[] = {
      {"install.sh", "install.sh"},
      {"/scripts/install.sh", "scripts/install.sh"},
      {"./scripts/../install.sh", "install.sh"},
      {"../shared/install.sh", "../shared/install.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Resetting the package each round keeps one case's files from satisfying the next case's
    // checks.
    utils::Cleanup(pkg_);
    ASSERT_TRUE(utils::PkgPrepare(pkg_));
    script(c.location, body);
    useRecipe({{"install.script", c.text}}, "amd64-pc-linux-gnu");

    const Status ran = Stage4Install(context_);
    ASSERT_TRUE(ran) << ran.error().message();
    // pwd -P shows that the script ran in work, not in the directory that holds the script.
    EXPECT_EQ(kolv::testing::readFile(pkg_ + "/work/install/cwd"), pkg_ + "/work\n");
    EXPECT_EQ(kolv::testing::readFile(pkg_ + "/work/install/env"),
              "hello\n1.5\n" + pkg_ + "/work/install\namd64-pc-linux-gnu\n");
    // The relative file lands in work, confirming the working directory for plain writes too.
    EXPECT_EQ(kolv::testing::readFile(pkg_ + "/work/made-here"), "relative\n");
  }
  // pkgArch is x86_64 although the target passed was amd64-pc-linux-gnu, while the script still
  // saw the target text unchanged.
  EXPECT_EQ(context_.settings.pkgArch, "x86_64");
}

TEST_F(ScriptStageTest, EachStageRunsItsOwnKey) {
  const std::map<std::string, std::string, std::less<>> keys = {{"source.script", "download"},
                                                                {"prepare.script", "prepare"},
                                                                {"build.script", "build"},
                                                                {"install.script", "install"}};
  std::map<std::string, std::string, std::less<>> recipe;
  for (const auto& [key, stage] : keys) {
    script(stage + ".sh", "echo " + stage + " >> order");
    recipe.emplace(key, stage + ".sh");
  }
  useRecipe(recipe);
  // Every script appends to work/order, so the file proves that each stage ran only its own key,
  // once, in this order.
  for (const auto& stage : {Stage1Download, Stage2Prepare, Stage3Build, Stage4Install}) {
    const Status ran = stage(context_);
    ASSERT_TRUE(ran) << ran.error().message();
  }
  EXPECT_EQ(kolv::testing::readFile(pkg_ + "/work/order"), "download\nprepare\nbuild\ninstall\n");
}

TEST_F(ScriptStageTest, AbsentKeyRunsNothing) {
  // Without `work` any script would fail to start, so success means nothing was started.
  utils::Cleanup(pkg_);
  script("build.sh", "exit 0");
  useRecipe({{"build.script", "build.sh"}});
  EXPECT_TRUE(Stage1Download(context_));
  EXPECT_TRUE(Stage2Prepare(context_));
  EXPECT_TRUE(Stage4Install(context_));

  // Only build.script is set, so only Stage3Build tries to start a script, and it fails on the
  // missing work directory.
  const Status built = Stage3Build(context_);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "chdir " + pkg_ + "/work: No such file or directory");
}

TEST_F(ScriptStageTest, FailureIsReturnedAndLogged) {
  script("fails.sh", "exit 3");
  script("plain.sh", "exit 0", 0644);
  // An empty script text resolves to the package directory itself, which exec refuses with
  // Permission denied.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"fails.sh", "exit status 3"},
      {"plain.sh", "fork/exec " + pkg_ + "/plain.sh: Permission denied"},
      {"", "fork/exec " + pkg_ + ": Permission denied"},
  };
  const VerboseOn verbose;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    useRecipe({{"build.script", c.text}});
    ::testing::internal::CaptureStderr();
    const Status built = Stage3Build(context_);
    // Capture is ended before any ASSERT, so an early return cannot leave stderr captured for
    // later tests.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.want);
    // The log holds exactly one line, which repeats the returned message behind the program and
    // stage tags.
    EXPECT_EQ(kolv::testing::logLines(log),
              std::vector<std::string>{"[builder] [buildsteps.Stage3Build] ERROR: " + c.want});
  }
}

}  // namespace
}  // namespace kolv::builder::buildsteps
