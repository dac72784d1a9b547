// Several kolv-repo runs on one repository at once: adds of different packages all land, adds of one
// package land once, and a signature written beside a running add always matches the index it names.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/oracles.hpp"
#include "support/rawtar.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"

namespace kolv::testing {
namespace {

namespace rt = rawtar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kAdded = "[repo] [addToRepo] INFO: Successfully added package to repository";
const std::string kDuplicate = "[repo] [addToRepo] ERROR: Package already in repository";

class IntakeConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0); }

  // Writes a package named `name` with one dependency and returns its path.
  std::string writePackage(const std::string& name) {
    const std::string manifest = "[package]\nname = '" + name +
                                 "'\nversion = '1'\nsubversion = '1'\narch = 'x86_64'\n"
                                 "[dependencies]\ndep-of-" +
                                 name + " = '>=1'\n";
    const std::string path = box / ("in/" + name + ".kolv.tar.gz");
    writeFile(path, rt::gzip(rt::file("KOLVPACKAGE.toml", manifest) + rt::file("payload", name) + rt::end()));
    return path;
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{repoProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, RunOptions{.cwd = box.cwd, .env = box.env(), .stdinText = {}});
  }

  std::vector<RunResult> waitAll(std::vector<std::unique_ptr<Child>>& children) {
    std::vector<RunResult> results;
    for (auto& child : children) results.push_back(child->wait());
    children.clear();
    return results;
  }

  std::string db() { return box / "repo/repo.db"; }

  Sandbox box;
};

TEST_F(IntakeConcurrency, DifferentPackagesAllLand) {
  // A bare directory: the runs also race to create the index itself.
  ASSERT_EQ(shell(box.root(), "rm -r repo && mkdir repo").exitCode, 0);
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("pkg" + std::to_string(i));
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(writePackage(name));

  std::vector<std::unique_ptr<Child>> children;
  for (const auto& path : paths) children.push_back(start({"add-to-repo", "repo", path}));
  for (const auto& r : waitAll(children)) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kAdded));
  }

  std::vector<std::string> wantFiles;
  for (const auto& name : names) wantFiles.push_back(name + "-1-1.x86_64.kolv.tar.gz");
  EXPECT_EQ(lines(shell(box / "repo/packages", "ls | sort").out), wantFiles);
  EXPECT_EQ(sql(db(), "SELECT name FROM packages ORDER BY name"), names);
  // Each package's dependency row points at that package's own row.
  EXPECT_THAT(sql(db(),
                  "SELECT count(*) FROM dependencies d JOIN packages p ON d.pkg_id = p.id "
                  "WHERE d.name = 'dep-of-' || p.name"),
              ElementsAre("8"));
  EXPECT_THAT(sql(db(), "SELECT count(*) FROM dependencies"), ElementsAre("8"));
  EXPECT_EQ(shell(box / "tmp", "ls -A kolv").out, "");
}

TEST_F(IntakeConcurrency, OnePackageAddedByManyLandsOnce) {
  const std::string path = writePackage("same");
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 8; ++i) children.push_back(start({"add-to-repo", "repo", path}));
  int added = 0, duplicates = 0;
  for (const auto& r : waitAll(children)) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto logged = logLines(r.err);
    added += static_cast<int>(std::count(logged.begin(), logged.end(), kAdded));
    duplicates += static_cast<int>(std::count(logged.begin(), logged.end(), kDuplicate));
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(duplicates, 7);
  EXPECT_THAT(sql(db(), "SELECT name FROM packages"), ElementsAre("same"));
  EXPECT_THAT(sql(db(), "SELECT count(*) FROM dependencies"), ElementsAre("1"));
  EXPECT_EQ(shell(box / "repo/packages", "ls").out, "same-1-1.x86_64.kolv.tar.gz\n");
  EXPECT_EQ(shell(box / "tmp", "ls -A kolv").out, "");
}

// Signing reads the whole index and then writes the signature; an add that commits in between must
// not be able to leave that signature behind.
TEST_F(IntakeConcurrency, SignatureNeverOutlivesTheIndexItSigned) {
  ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  const std::string sig = box / "repo/repo.db.sig";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string a = writePackage(fmt::format("a{}", round));
    const std::string b = writePackage(fmt::format("b{}", round));
    std::vector<std::unique_ptr<Child>> children;
    children.push_back(start({"sign-repo", "repo", "k"}));
    children.push_back(start({"add-to-repo", "repo", a}));
    children.push_back(start({"sign-repo", "repo", "k"}));
    children.push_back(start({"add-to-repo", "repo", b}));
    const auto results = waitAll(children);
    for (const auto& r : results) EXPECT_EQ(r.exitCode, 0) << r.err;

    // Whichever came last decides: no signature, or one naming the index as it is now.
    if (exists(sig)) {
      const auto sigLines = lines(readFile(sig));
      ASSERT_GE(sigLines.size(), 4U);
      EXPECT_EQ(sigLines[3], "sha256: " + sha256Of(db()));
    }
  }
  EXPECT_THAT(sql(db(), "SELECT count(*) FROM packages"), ElementsAre("24"));
  // A last signature over the settled index always matches.
  ASSERT_EQ(box.repo({"sign-repo", "repo", "k"}).exitCode, 0);
  EXPECT_EQ(lines(readFile(sig)).at(3), "sha256: " + sha256Of(db()));
}

}  // namespace
}  // namespace kolv::testing
