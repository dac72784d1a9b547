// The worked example of docs/repository-format.md, run exactly as the page says against repositories
// made by the built programs, so that the example cannot drift from what kolv-repo writes. Each way of
// tampering must be caught by the check the page names for it.
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/oracles.hpp"
#include "support/sandbox.hpp"
#include "support/signedRepo.hpp"

namespace kolv::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kDocPath = "docs/repository-format.md";
const std::string kBegin = "<!-- checked-example:begin -->";
const std::string kEnd = "<!-- checked-example:end -->";

// Returns the fenced ```sh blocks between the two markers, in order, as one script.
std::string exampleScript(const std::string& markdown) {
  std::istringstream in(markdown);
  std::string line, script;
  int blocks = 0;
  bool inSection = false, inBlock = false, sectionSeen = false;
  while (std::getline(in, line)) {
    if (inBlock) {
      if (line == "```") {
        inBlock = false;
      } else {
        script += line + "\n";
      }
    } else if (line == kBegin) {
      EXPECT_FALSE(sectionSeen) << "a second example section";
      inSection = sectionSeen = true;
    } else if (line == kEnd) {
      EXPECT_TRUE(inSection) << kEnd << " without " << kBegin;
      inSection = false;
    } else if (inSection && line == "```sh") {
      inBlock = true;
      ++blocks;
    }
  }
  EXPECT_TRUE(sectionSeen && !inSection && !inBlock) << "unbalanced example markers or fences";
  EXPECT_GE(blocks, 1) << "no ```sh block between the markers";
  return script;
}

std::string docScript() {
  std::ifstream in(sourceDir() + "/" + kDocPath);
  EXPECT_TRUE(in) << "cannot read " << kDocPath;
  std::stringstream text;
  text << in.rdbuf();
  return exampleScript(text.str());
}

// The variables the page lists, for checking package `pkgName` of `repo`.
struct Inputs {
  std::string repo, repoName, publicKey, pkgName, package;
};

// Runs the example with bash and `set -eu` in an empty scratch directory, as the page says.
RunResult runExample(const std::string& script, const std::string& scratch, const Inputs& in) {
  const std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"},         {"REPO", in.repo},       {"REPO_NAME", in.repoName},
      {"PUBKEY", in.publicKey},  {"PKGNAME", in.pkgName}, {"PACKAGE", in.package},
  };
  return run({"/bin/bash", "-c", "set -eu\n" + script}, RunOptions{.cwd = scratch, .env = env, .stdinText = {}});
}

class RepositoryFormatDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    script = docScript();
    repo = makeSignedRepository(box, "main");
    ASSERT_EQ(repo.files.size(), 2U);
  }
  Inputs inputsFor(const std::string& pkgName, const std::string& file) const {
    return {repo.dir, repo.name, repo.publicKey, pkgName, repo.dir + "/packages/" + file};
  }

  Sandbox box;
  std::string script;
  SignedRepository repo;
};

TEST_F(RepositoryFormatDoc, ExampleAcceptsEachPackageOfASignedRepository) {
  struct Case {
    std::string pkgName, file;
    std::vector<std::string> out;
  } cases[] = {
      {"hello",
       repo.files[0],
       {"Signature Verified Successfully", "glibc|>=2.35", "zlib|>=1.3", "verified " + repo.files[0]}},
      // A name with "-" finds its own row, though its file name could be read as another package's.
      {"hello-utils", repo.files[1], {"Signature Verified Successfully", "verified " + repo.files[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkgName);
    const TempDir scratch;
    const RunResult r = runExample(script, scratch.path(), inputsFor(c.pkgName, c.file));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), c.out);
  }
}

TEST_F(RepositoryFormatDoc, ExampleRefusesWhatWasTamperedWith) {
  // A second key, trusted by nobody who uses this repository.
  ASSERT_EQ(box.repo({"generate-key", "stranger"}).exitCode, 0);
  const std::string hello = repo.files[0];
  const std::size_t helloSize = readFile(repo.dir + "/packages/" + hello).size();

  struct Case {
    std::string what;
    std::function<void(Inputs&)> tamper;  // changes the copy in `in.repo`, or the inputs
    // The start of the message on standard error, REPO and PACKAGE standing for the inputs' paths;
    // empty where the script stops on a command's own error.
    std::string failure;
  } cases[] = {
      {"package byte changed",
       [](Inputs& in) {
         std::string bytes = readFile(in.package);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
         writeFile(in.package, bytes);
       },
       "PACKAGE: SHA-256 "},
      {"package cut short", [](Inputs& in) { writeFile(in.package, readFile(in.package).substr(1)); },
       "PACKAGE: " + std::to_string(helloSize - 1) + " bytes, the index says " + std::to_string(helloSize)},
      {"another package's file", [&](Inputs& in) { in.package = in.repo + "/packages/" + repo.files[1]; },
       "PACKAGE: expected " + hello},
      {"index row changed",
       [&](Inputs& in) {
         sql(in.repo + "/repo.db", "UPDATE packages SET sha256 = '" + sha256Of(in.repo + "/packages/" + repo.files[1]) +
                                       "' WHERE name = 'hello'");
       },
       "REPO/repo.db: SHA-256 "},
      {"index byte appended", [](Inputs& in) { writeFile(in.repo + "/repo.db", readFile(in.repo + "/repo.db") + "x"); },
       "REPO/repo.db: SHA-256 "},
      {"signed line changed",
       [](Inputs& in) {
         std::string sig = readFile(in.repo + "/repo.db.sig");
         sig.replace(sig.find("repo: main\n"), 11, "repo: mainz\n");
         writeFile(in.repo + "/repo.db.sig", sig);
       },
       "REPO/repo.db.sig: the signature does not verify"},
      {"line added to the signature file",
       [](Inputs& in) { writeFile(in.repo + "/repo.db.sig", readFile(in.repo + "/repo.db.sig") + "extra: 1\n"); },
       "REPO/repo.db.sig: not seven lines"},
      {"signature file missing", [](Inputs& in) { std::remove((in.repo + "/repo.db.sig").c_str()); }, ""},
      {"untrusted key", [&](Inputs& in) { in.publicKey = box / "stranger.pub"; },
       "REPO/repo.db.sig: the signature does not verify"},
      {"another repository name", [](Inputs& in) { in.repoName = "other"; },
       "REPO/repo.db.sig: signed as repository 'main', not 'other'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh copy of the repository, as a client's download would be.
    const TempDir copy, scratch;
    ASSERT_EQ(shell(repo.dir, "cp -R . '" + copy.path() + "'").exitCode, 0);
    Inputs in = inputsFor("hello", hello);
    in.repo = copy.path();
    in.package = copy.path() + "/packages/" + hello;
    c.tamper(in);

    const RunResult r = runExample(script, scratch.path(), in);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_THAT(lines(r.out), Not(Contains(StartsWith("verified "))));
    if (c.failure.empty()) continue;
    std::string expected = c.failure;
    if (expected.starts_with("PACKAGE")) expected.replace(0, 7, in.package);
    if (expected.starts_with("REPO")) expected.replace(0, 4, in.repo);
    EXPECT_THAT(lines(r.err), Contains(StartsWith("check failed: " + expected))) << r.err;
  }
}

}  // namespace
}  // namespace kolv::testing
