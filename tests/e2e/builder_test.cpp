// kolv-builder as a packager runs it: the example package end to end, the stage environment, failure
// reporting and the clean-up policy.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/oracles.hpp"
#include "support/sandbox.hpp"

namespace kolv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kNoConfig = "[common] [config.GetConfigManager] INFO: Config file not found";
const std::vector<std::string> kStageLines = {
    "[builder] [build] INFO: - Running: Download -", "[builder] [build] INFO: - Running: Prepare -",
    "[builder] [build] INFO: - Running: Build -",    "[builder] [build] INFO: - Running: Install -",
    "[builder] [build] INFO: - Running: Wrap -",
};

// A package directory with a recipe and scripts given as (name, body) pairs.
void writePackage(const std::string& dir, const std::string& recipe,
                  const std::vector<std::pair<std::string, std::string>>& scripts = {}) {
  // The recipe is written with writeFile's default mode. Each script gets a "#!/bin/sh" line and
  // mode 0755, so the builder can start it directly as a program.
  writeFile(dir + "/KOLVBUILD.toml", recipe);
  for (const auto& [name, body] : scripts) writeFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

// Builds the whole log a successful build without --target is expected to write. The lines are the
// config line, the line naming the default target, Preparing, the five stage lines and Done. With
// the default argument that makes 3 + 5 + 1 = 9 lines.
std::vector<std::string> successLines(const std::string& target = "x86_64-linux-gnu") {
  std::vector<std::string> want{kNoConfig, "[builder] [build] INFO: No target specified, defaulting to " + target,
                                "[builder] [build] INFO: - Preparing -"};
  want.insert(want.end(), kStageLines.begin(), kStageLines.end());
  want.push_back("[builder] [build] INFO: Done!");
  return want;
}

// A recipe that cannot name a package file is refused before anything runs, with the line check
// prints; an empty version or subversion still names one.
TEST(Builder, ARecipeThatNamesNoPackageFileIsRefusedFirst) {
  // name labels the trace, package is the body placed under [package], and finding is the exact
  // single line expected on stdout.
  struct Case {
    std::string name, package, finding;
  } cases[] = {
      {"no name", "version = '1'",
       "error: KOLVBUILD.toml: package.name: missing; give it a value: the package file "
       "name is made of it"},
      {"empty name", "name = ''",
       "error: KOLVBUILD.toml: package.name: empty; give it a value: the package file "
       "name is made of it"},
      {"slash in the version", "name = 'p'\nversion = '1/2'",
       "error: KOLVBUILD.toml: package.version: \"1/2\" holds \"/\" or NUL; remove it: the package file name is "
       "made of this value, and a repository refuses it"},
      {"escape character in the subversion", "name = 'p'\nsubversion = \"1\\u001b\"",
       "error: KOLVBUILD.toml: package.subversion: \"1\\x1b\" holds a control character; remove it: the package "
       "file name is made of this value, and a repository refuses it"},
  };
  // Each case gets a fresh Sandbox, so nothing a refused case leaves behind can change the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // Stages run in p/work, as StagesSeeThePackageEnvironment shows. So "touch ../ran" would
    // create p/ran, the marker checked below to prove that no stage ran.
    writePackage(box / "p", "[package]\n" + c.package + "\n[install]\nscript = 'install.sh'\n",
                 {{"install.sh", "touch ../ran"}});
    const auto r = box.builder({"build", "p", "-o", "out"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Only the finding goes to stdout. The count of errors goes to stderr, so stdout can be
    // compared whole.
    EXPECT_EQ(r.out, c.finding + "\n");
    EXPECT_THAT(r.err, HasSubstr("recipe check found 1 error(s)"));
    EXPECT_FALSE(exists(box / "p/ran")) << "a stage ran";
    EXPECT_FALSE(exists(box / "out"));
  }

  // Control case: a name alone passes the check, because a missing version or subversion still
  // yields a usable file name.
  Sandbox box;
  writePackage(box / "p", "[package]\nname = 'p'\n[install]\nscript = 'install.sh'\n", {{"install.sh", "true"}});
  const auto r = box.builder({"build", "p", "-o", "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A recipe with no findings prints nothing at all on stdout.
  EXPECT_EQ(r.out, "");
  // The file name is name-version-subversion.arch.kolv.tar.gz. So "p" with an empty version and an
  // empty subversion gives "p" + "-" + "" + "-" + "", that is p--.x86_64.kolv.tar.gz.
  EXPECT_TRUE(exists(box / "out/p--.x86_64.kolv.tar.gz"));
}

// A refused KOLV_JOBS stops the build before the first stage runs, with the setting's own message;
// a value in range lets the same package build.
TEST(Builder, BadKolvJobsIsRefusedBeforeTheFirstStage) {
  // The recipe has a download stage, so a stage that ran by mistake would leave p/downloaded
  // behind.
  const std::string recipe =
      "[package]\nname = 'p'\n[source]\nscript = 'download.sh'\n[install]\nscript = 'install.sh'\n";
  const std::vector<std::pair<std::string, std::string>> scripts = {{"download.sh", "touch ../downloaded"},
                                                                    {"install.sh", "true"}};
  // "0" and "65" are one step outside the range 1 to 64, and "abc" is not a number; each must be
  // refused the same way.
  for (const std::string jobs : {"0", "65", "abc"}) {
    SCOPED_TRACE(jobs);
    Sandbox box;
    writePackage(box / "p", recipe, scripts);
    box.env()["KOLV_JOBS"] = jobs;
    const auto r = box.builder({"build", "p", "-o", "out"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // stderr must hold exactly two lines: the config line and the error. Any Preparing or stage
    // line would make three or more.
    const auto errLines = lines(r.err);
    ASSERT_EQ(errLines.size(), 2U) << r.err;
    EXPECT_EQ(logLines(errLines.front()), std::vector<std::string>{kNoConfig});
    EXPECT_EQ(errLines.back(), "Error: KOLV_JOBS: want a whole number from 1 to 64, got \"" + jobs + "\"");
    EXPECT_FALSE(exists(box / "p/downloaded")) << "the download stage ran";
    // No p/work either: the setting is refused before the workspace is prepared, not just before
    // the first stage.
    EXPECT_FALSE(exists(box / "p/work"));
    EXPECT_FALSE(exists(box / "out"));
  }

  // 64, the upper bound itself, is accepted, and the download stage then runs.
  Sandbox box;
  writePackage(box / "p", recipe, scripts);
  box.env()["KOLV_JOBS"] = "64";
  const auto r = box.builder({"build", "p", "-o", "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(box / "p/downloaded"));
  EXPECT_TRUE(exists(box / "out/p--.x86_64.kolv.tar.gz"));
}

TEST(Builder, ExamplePackageEndToEnd) {
  Sandbox box;
  // The example is copied into the sandbox, so the build writes its work and wrap trees there and
  // not into the source tree.
  ASSERT_EQ(shell(box.root(), "cp -r '" + sourceDir() + "/examples/hello' hello").exitCode, 0);
  // With KOLV_ARCH gone from the environment, the run logs the defaulting line that successLines
  // expects.
  box.env().erase("KOLV_ARCH");
  const auto r = box.builder({"build", "hello", "-o", "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(r.err), successLines());
  // The name, version 2.12 and subversion 1 come from the example's recipe, as the manifest
  // compared below confirms.
  const std::string pkg = box / "out/hello-2.12-1.x86_64.kolv.tar.gz";
  ASSERT_TRUE(exists(pkg));
  // Without --no-clean, a successful build removes both its work tree and its wrap tree.
  EXPECT_FALSE(exists(box / "hello/work"));
  EXPECT_FALSE(exists(box / "hello/wrap"));

  // GNU tar lists what the package holds; the manifest is exactly the builder's text.
  const auto listing = shell(box.root(), "tar -tzf '" + pkg + "'");
  // The listing shows the manifest first, then the install tree with each directory before what it
  // holds.
  EXPECT_EQ(listing.out, "KOLVPACKAGE.toml\ninstall/\ninstall/usr/\ninstall/usr/bin/\ninstall/usr/bin/hello\n");
  const auto manifest = shell(box.root(), "tar -xzOf '" + pkg + "' KOLVPACKAGE.toml");
  EXPECT_EQ(manifest.out,
            "[dependencies]\nglibc = '>=2.35'\nzlib = '>=1.3'\n\n[package]\narch = 'x86_64'\n"
            "authors = ['First Author', 'Second Author']\ndescription = 'Prints a friendly greeting'\n"
            "name = 'hello'\npackagers = ['First Packager']\nsubversion = '1'\nversion = '2.12'\n");
  // The archive is unpacked into x and the installed program is run from it. This shows its
  // execute bit survives packaging.
  const auto ran = shell(box.root(), "mkdir x && tar -xzf '" + pkg + "' -C x && x/install/usr/bin/hello");
  EXPECT_EQ(ran.out, "Hello, world! (hello 2.12)\n");

  // Building again gives the same bytes.
  const std::string first = readFile(pkg);
  // The second build must reproduce the package byte for byte, so `first` is kept for comparison.
  ASSERT_EQ(box.builder({"build", "hello", "-o", "out"}).exitCode, 0);
  EXPECT_EQ(readFile(pkg), first);
  // A kept workspace gets the install tree linked into place rather than moved, so both trees stay;
  // a build over what it left merges into the wrap tree. The bytes never change.
  ASSERT_EQ(box.builder({"build", "hello", "-o", "out", "--no-clean"}).exitCode, 0);
  EXPECT_EQ(readFile(pkg), first);
  // Both trees exist at once only because the install tree was linked into wrap rather than moved.
  EXPECT_TRUE(exists(box / "hello/work/install/usr/bin/hello"));
  EXPECT_TRUE(exists(box / "hello/wrap/install/usr/bin/hello"));
  // This build starts over the trees the --no-clean run kept, still yields the same bytes, and
  // removes work again.
  ASSERT_EQ(box.builder({"build", "hello", "-o", "out"}).exitCode, 0);
  EXPECT_EQ(readFile(pkg), first);
  EXPECT_FALSE(exists(box / "hello/work"));
}

TEST(Builder, DevicesInTheInstallTreeAreLeftOutWhetherTheTreeIsMovedOrLinked) {
  // mknod for a character device needs root, so unprivileged runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device file needs root";
  Sandbox box;
  // The directory is p but the package name is 'dev'. The file name comes from the recipe:
  // dev--.x86_64.kolv.tar.gz.
  writePackage(box / "p", "[package]\nname = 'dev'\n[install]\nscript = 'install.sh'\n",
               {{"install.sh",
                 "mkdir \"$KOLV_INSTALL_DIR/d\" && echo x > \"$KOLV_INSTALL_DIR/d/f\" && "
                 "mknod \"$KOLV_INSTALL_DIR/d/null\" c 1 3"}});
  // With no -o, the package is written to the sandbox's working directory.
  const std::string pkg = box / "dev--.x86_64.kolv.tar.gz";
  const auto moved = box.builder({"build", "p"});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  const std::string first = readFile(pkg);
  // install/d/null is absent while install/d/f is kept: the device is dropped on the moved path.
  EXPECT_EQ(shell(box.root(), "tar -tzf '" + pkg + "'").out, "KOLVPACKAGE.toml\ninstall/\ninstall/d/\ninstall/d/f\n");
  // --no-clean takes the linked path. Equal bytes show that the device is dropped there too.
  const auto linked = box.builder({"build", "p", "--no-clean"});
  ASSERT_EQ(linked.exitCode, 0) << linked.err;
  EXPECT_EQ(readFile(pkg), first);
}

TEST(Builder, StagesSeeThePackageEnvironment) {
  Sandbox box;
  // Values set in the builder's own environment: KOLV_TARGET should be overridden for the stage,
  // and PWD should be passed on.
  box.env()["KOLV_TARGET"] = "inherited";
  box.env()["PWD"] = "/somewhere";
  // version = 1.5 is a TOML number. The stage still sees the text "1.5", and the file name uses
  // it.
  writePackage(
      box / "p", "[package]\nname = 'envy'\nversion = 1.5\n[install]\nscript = 'install.sh'\n",
      {{"install.sh",
        "printf '%s\\n' \"$KOLV_PACKAGE_NAME\" \"$KOLV_PACKAGE_VERSION\" \"$KOLV_INSTALL_DIR\" \"$KOLV_TARGET\" "
        "\"$(pwd -P)\" > \"$KOLV_INSTALL_DIR/env\"\n"
        // The environment exactly as the script was started with it, before the shell adjusts PWD.
        "tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(PWD|KOLV_TARGET)=' > \"$KOLV_INSTALL_DIR/raw\""}});
  // --no-clean keeps p/work, so the files the script wrote can be read afterwards.
  const auto r = box.builder({"build", "p", "--target", "arm64", "--no-clean"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Expected order: name, version, install dir, the --target value, and the physical working
  // directory, which is p/work.
  EXPECT_EQ(readFile(box / "p/work/install/env"),
            "envy\n1.5\n" + (box / "p/work/install") + "\narm64\n" + (box / "p/work") + "\n");
  // KOLV_TARGET carries --target, not the inherited value. PWD still holds the inherited
  // /somewhere although the stage runs in p/work.
  EXPECT_EQ(readFile(box / "p/work/install/raw"), "KOLV_TARGET=arm64\nPWD=/somewhere\n");
  // No defaulting line and no warning for a recognised target; the package says aarch64.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("defaulting")));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("WARNING")));
  // The target arm64 is labelled aarch64 in the file name; the empty subversion leaves "1.5-."
  // before the architecture.
  EXPECT_TRUE(exists(box / "envy-1.5-.aarch64.kolv.tar.gz"));
  EXPECT_TRUE(exists(box / "p/wrap/KOLVPACKAGE.toml"));

  // clean removes what --no-clean kept.
  const auto cleaned = box.builder({"clean", "p"});
  EXPECT_EQ(cleaned.exitCode, 0);
  // clean logs its own start line and Done under the [clean] tag.
  EXPECT_THAT(logLines(cleaned.err), ElementsAre(kNoConfig, "[builder] [clean] INFO: Cleaning up build directory",
                                                 "[builder] [clean] INFO: Done!"));
  EXPECT_FALSE(exists(box / "p/work"));
  EXPECT_FALSE(exists(box / "p/wrap"));
}

TEST(Builder, UnrecognisedTargetWarnsAndLabelsThePackage) {
  Sandbox box;
  writePackage(box / "p", "[package]\nname = 'x'\nversion = '1'\nsubversion = '2'\n");
  // The recipe has no install stage, yet the build succeeds. The target's first field, sparc64, is
  // the architecture.
  const auto r = box.builder({"build", "p", "-t", "sparc64-linux-gnu"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(logLines(r.err),
              ::testing::Contains("[builder] [build] WARNING: target architecture sparc64 is not one kolv recognises"));
  // The unrecognised architecture still labels the file as given: x-1-2.sparc64.kolv.tar.gz.
  EXPECT_TRUE(exists(box / "x-1-2.sparc64.kolv.tar.gz"));
}

TEST(Builder, FailingStageIsWrappedAndWorkspaceRemovedUnlessNoClean) {
  Sandbox box;
  writePackage(box / "p", "[package]\nname = 'x'\n[install]\nscript = 'install.sh'\n", {{"install.sh", "exit 3"}});
  // Both runs share one sandbox. The cleaning run goes first, so the --no-clean run does not
  // inherit its trees.
  for (const bool noClean : {false, true}) {
    SCOPED_TRACE(noClean);
    std::vector<std::string> args{"build", "p"};
    if (noClean) args.push_back("--no-clean");
    const auto r = box.builder(args);
    EXPECT_EQ(r.exitCode, 1);
    const auto errLines = lines(r.err);
    ASSERT_FALSE(errLines.empty());
    // The last stderr line names the failing stage and the script's exit status 3.
    EXPECT_EQ(errLines.back(), "Error: install: exit status 3");
    // The work and wrap trees survive a failure only with --no-clean.
    EXPECT_EQ(exists(box / "p/work"), noClean);
    EXPECT_EQ(exists(box / "p/wrap"), noClean);
  }
  // With --verbose the stage's own ERROR line comes first.
  const auto v = box.builder({"-v", "build", "p"});
  // -v comes before the subcommand, and the stage's own logger tag appears in the extra line.
  EXPECT_THAT(v.err, HasSubstr("[builder] [buildsteps.Stage4Install] ERROR: exit status 3\n"));
}

TEST(Builder, RecipeOrConfigurationThatCannotBeReadSafelyIsRefused) {
  Sandbox box;
  std::string deepKey = "a";
  // 50,000 segments joined by dots, a string of 1 + 2 × 49,999 = 99,999 characters, far past the
  // 128-level limit.
  for (int i = 1; i < 50000; ++i) deepKey += ".a";
  // Each word becomes a quoted list item in the manifest: 600 KB of recipe, 1.5 MB of manifest.
  std::string words;
  for (int i = 0; i < 300000; ++i) words += "a ";
  const std::string recipe = box / "p/KOLVBUILD.toml";
  const std::string config = box.configDir() + "/config";
  // setup writes the file under test. error is the expected last stderr line without its "Error: "
  // prefix.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"recipe with a deep dotted key", [&] { writeFile(recipe, "[package]\nname = 'x'\n" + deepKey + " = 1\n"); },
       recipe + ": TOML nesting deeper than 128 levels"},
      {"recipe with a deep table header", [&] { writeFile(recipe, "[" + deepKey + "]\n"); },
       recipe + ": TOML nesting deeper than 128 levels"},
      {"recipe larger than 1 MiB", [&] { writeFile(recipe, "# " + std::string(1 << 20, 'x') + "\n"); },
       recipe + ": TOML file larger than 1048576 bytes"},
      {"recipe that is a named pipe", [&] { ASSERT_EQ(::mkfifo(recipe.c_str(), 0644), 0); },
       recipe + ": not a regular file (named pipe)"},
      {"recipe whose manifest would be larger than the repository reads",
       [&] { writeFile(recipe, "[package]\nname = 'x'\nauthors = '" + words + "'\n"); },
       "wrap: manifest larger than 1048576 bytes, more than a repository reads"},
      {"system configuration with a deep dotted key",
       [&] {
         // A valid recipe is written first, so that the only failure comes from the configuration
         // file.
         writePackage(box / "p", "[package]\nname = 'x'\n");
         writeFile(config, deepKey + " = 1\n");
       },
       config + ": TOML nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the package directory and any configuration an earlier case wrote, so each case
    // starts from the same state.
    ASSERT_EQ(shell(box.root(), "rm -rf p etc-kolv/*").exitCode, 0);
    // mkfifo does not create parent directories, so p must exist before setup runs.
    ASSERT_EQ(::mkdir((box / "p").c_str(), 0755), 0);
    c.setup();
    // A stuck run ends with timeout's 124 instead of hanging the suite.
    const auto r = box.run("/usr/bin/timeout", {"20", builderProgram(), "build", "p"});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_FALSE(r.err.empty());
    // The whole last line is compared, so the message must name the offending file's full path.
    EXPECT_EQ(lines(r.err).back(), "Error: " + c.error);
    EXPECT_FALSE(exists(box / "p/work"));
    // No package named x was written in the sandbox's working directory.
    EXPECT_FALSE(exists(box / "x--.x86_64.kolv.tar.gz"));
  }
}

TEST(Builder, CommandLineErrors) {
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"build"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"build", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"clean"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"build", "missing"}, "Error: Config File \"KOLVBUILD\" Not Found in \"[" + (box / "missing") + "]\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto r = box.builder(c.args);
    EXPECT_EQ(r.exitCode, 1);
    // Usage is silenced: after the logged lines only the error line follows.
    EXPECT_EQ(lines(r.err).back() + "\n", c.want);
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Usage")));
  }
  // The refused two-argument build created no directory named a.
  EXPECT_FALSE(exists(box / "a"));

  // Only a KOLVBUILD.json is present, and clean still demands KOLVBUILD.toml.
  writeFile(box / "q/KOLVBUILD.json", "[package]\nname = 'q'\n");
  const auto clean = box.builder({"clean", "q"});
  EXPECT_EQ(clean.exitCode, 1);
  EXPECT_THAT(logLines(clean.err), ElementsAre(kNoConfig, "[builder] [clean] ERROR: KOLVBUILD.toml file not found"));

  // With no subcommand, help goes to stdout and the exit status is 0.
  const auto help = box.builder({});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("a KOLVBUILD.toml file."));
}

}  // namespace
}  // namespace kolv::testing
