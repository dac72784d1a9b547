// kolv-repo's command line as a user meets it: help, argument checks, flags and create-repo.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace kolv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every run in a sandbox without a configuration file logs this line first, so whole-log
// comparisons below start with it; ConfigurationFileSilencesTheNotFoundLine checks that it goes
// away once a config file exists.
const std::string kNoConfig = "[common] [config.GetConfigManager] INFO: Config file not found";

// The full standard-error log of a successful create-repo. `path` is the form the program logs,
// which is cleaned and absolute: "srv/./repo/" given on the command line is expected as box /
// "srv/repo".
std::vector<std::string> createLines(const std::string& path) {
  return {kNoConfig, "[repo] [createRepo] INFO: Creating repository at " + path,
          "[repo] [createRepo] INFO: Creating database", "[repo] [createRepo] INFO: Successfully created repository"};
}

// stat follows symlinks, and any stat failure, a missing path included, counts as "not a
// directory".
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(RepoCli, HelpGoesToStandardOutputWithStatusZero) {
  Sandbox box;
  // Six argument sets, including none at all and the root-only toggle in both spellings, all print
  // help on standard output with status 0. The empty standard error means not even the config line
  // is logged.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"-t"}, {"help"}, {"--toggle"}}) {
    // An empty argument list has no front, so it gets a label of its own.
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    const auto r = box.repo(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("It allows you to create repositories and manage them easily."));
    EXPECT_THAT(r.out, HasSubstr("create-repo"));
  }
}

// create-repo takes exactly one path. Both too few and too many give status 1, nothing on standard
// output, the count error as the first line of standard error, then the usage text.
TEST(RepoCli, ArgumentCountsAreExact) {
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"create-repo"}, "Error: accepts 1 arg(s), received 0"},
      {{"create-repo", "a", "b"}, "Error: accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto r = box.repo(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const auto errLines = lines(r.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.front(), c.want);
    EXPECT_THAT(r.err, HasSubstr("create-repo [path]"));  // the usage text follows
  }
  // A rejected argument count creates nothing, neither the second argument's directory nor a
  // packages directory inside it.
  EXPECT_FALSE(exists(box / "a"));
  EXPECT_FALSE(exists(box / "a/packages"));
}

TEST(RepoCli, UnknownCommandPointsAtHelp) {
  Sandbox box;
  const auto r = box.repo({"frobnicate"});
  EXPECT_EQ(r.exitCode, 1);
  const auto errLines = lines(r.err);
  // At least two lines: the error that names the unknown word, and the hint to run --help as the
  // last line.
  ASSERT_GE(errLines.size(), 2U);
  EXPECT_THAT(errLines.front(), StartsWith("Error: "));
  EXPECT_THAT(errLines.front(), HasSubstr("frobnicate"));
  EXPECT_EQ(errLines.back(), "Run 'kolv-repo --help' for usage.");
}

TEST(RepoCli, RootOnlyToggleIsRefusedBesideASubcommand) {
  Sandbox box;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-t", "create-repo", "r"}, {"create-repo", "r", "--toggle"}}) {
    const auto r = box.repo(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_FALSE(exists(box / "r"));
  }
}

TEST(CreateRepo, CreatesPackagesDirectoryAndIndex) {
  Sandbox box;
  // A path with "./" and a trailing slash. The log expectation on the following lines shows it
  // normalised to box / "srv/repo".
  const auto r = box.repo({"create-repo", "srv/./repo/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(logLines(r.err), createLines(box / "srv/repo"));
  EXPECT_TRUE(isDir(box / "srv/repo/packages"));
  EXPECT_TRUE(exists(box / "srv/repo/repo.db"));
  EXPECT_FALSE(exists(box / "srv/repo/repo.db.sig"));

  // An independent reader sees both tables.
  const auto schema = run({"/usr/bin/sqlite3", box / "srv/repo/repo.db", ".tables"}, RunOptions{});
  EXPECT_THAT(schema.out, HasSubstr("dependencies"));
  EXPECT_THAT(schema.out, HasSubstr("packages"));
}

TEST(CreateRepo, EmptyArgumentMeansWorkingDirectoryAndReRunKeepsContents) {
  Sandbox box;
  // An empty path creates the repository in the working directory, which here is the sandbox root.
  ASSERT_EQ(box.repo({"create-repo", ""}).exitCode, 0);
  EXPECT_TRUE(isDir(box / "packages"));
  // A package file and an index row are planted so the second run can be shown to leave both in
  // place.
  writeFile(box / "packages/kept.kolv.tar.gz", "payload");
  ASSERT_EQ(
      run({"/usr/bin/sqlite3", box / "repo.db", "insert into packages(name) values('kept');"}, RunOptions{}).exitCode,
      0);

  // The same root given as an absolute path logs the same four lines as a fresh create, yet keeps
  // the planted file and row.
  const auto again = box.repo({"create-repo", box.root()});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(logLines(again.err), createLines(box.root()));
  EXPECT_EQ(readFile(box / "packages/kept.kolv.tar.gz"), "payload");
  const auto rows = run({"/usr/bin/sqlite3", box / "repo.db", "select name from packages;"}, RunOptions{});
  EXPECT_EQ(rows.out, "kept\n");
}

TEST(CreateRepo, VerboseFlagBeforeOrAfterTheCommand) {
  Sandbox box;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-v", "create-repo", "a"}, {"create-repo", "b", "--verbose"}}) {
    const auto r = box.repo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_TRUE(isDir(box / "a/packages"));
  EXPECT_TRUE(isDir(box / "b/packages"));
}

TEST(CreateRepo, FailuresAreLoggedWithStatusOne) {
  Sandbox box;
  // A regular file stands where a parent directory is needed, so mkdir fails with ENOTDIR. The log
  // stops after the error and never reaches "Creating database".
  writeFile(box / "file", "x");
  auto r = box.repo({"create-repo", "file/repo"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(logLines(r.err),
              ElementsAre(kNoConfig, "[repo] [createRepo] INFO: Creating repository at " + (box / "file/repo"),
                          "[repo] [createRepo] ERROR: mkdir " + (box / "file") + ": Not a directory"));

  // An index path that cannot be opened as a database file.
  ASSERT_EQ(::mkdir((box / "r").c_str(), 0755), 0);
  // A directory at the index path: the repository directory exists, so the run gets as far as
  // creating the database and fails there. Only the error prefix is pinned, not the error's text.
  ASSERT_EQ(::mkdir((box / "r/repo.db").c_str(), 0755), 0);
  r = box.repo({"create-repo", "r"});
  EXPECT_EQ(r.exitCode, 1);
  const auto logged = logLines(r.err);
  ASSERT_EQ(logged.size(), 4U);
  EXPECT_EQ(logged[2], "[repo] [createRepo] INFO: Creating database");
  EXPECT_THAT(logged[3], StartsWith("[repo] [createRepo] ERROR: "));
}

TEST(CreateRepo, BrokenConfigurationStopsTheCommand) {
  Sandbox box;
  // Malformed TOML, an unclosed table header, in config.toml.
  writeFile(box.configDir() + "/config.toml", "[daemon\nsocket = 1\n");
  auto r = box.repo({"create-repo", "r"});
  EXPECT_EQ(r.exitCode, 1);
  const auto errLines = lines(r.err);
  // Without -v the parse error is the only line on standard error, and no repository is made.
  ASSERT_EQ(errLines.size(), 1U) << r.err;
  EXPECT_THAT(errLines[0], StartsWith("While parsing config: "));
  EXPECT_FALSE(exists(box / "r"));

  // With -v two log lines come first, and the last line equals the single line of the quiet run.
  r = box.repo({"create-repo", "r", "-v"});
  EXPECT_EQ(r.exitCode, 1);
  const auto verboseLines = lines(r.err);
  ASSERT_EQ(verboseLines.size(), 3U) << r.err;
  EXPECT_THAT(verboseLines[0],
              HasSubstr("[common] [config.GetConfigManager] ERROR: Config file found but another error occurred"));
  EXPECT_THAT(verboseLines[1], HasSubstr("[repo] [utils.CmdPrepare] ERROR: While parsing config: "));
  EXPECT_EQ(verboseLines[2], errLines[0]);
}

TEST(CreateRepo, ConfigurationFileSilencesTheNotFoundLine) {
  Sandbox box;
  // A file named plain "config" is also picked up. The not-found line disappears, so the first log
  // line is the create message.
  writeFile(box.configDir() + "/config", "[daemon]\nsocket = '/run/x.sock'\n");
  const auto r = box.repo({"create-repo", "r"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(logLines(r.err).front(), "[repo] [createRepo] INFO: Creating repository at " + (box / "r"));
}

}  // namespace
}  // namespace kolv::testing
