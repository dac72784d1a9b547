// What both programs say about their version: the project's version from the build, on --version and
// at the top of the root's help.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace kolv::testing {
namespace {

TEST(Version, BothProgramsPrintTheProjectVersion) {
  Sandbox box;
  for (const std::string name : {"kolv-repo", "kolv-builder"}) {
    SCOPED_TRACE(name);
    const auto program = [&](const std::vector<std::string>& args) {
      return name == "kolv-repo" ? box.repo(args) : box.builder(args);
    };
    const std::string line = name + " " + KOLV_PROJECT_VERSION + "\n";
    const auto version = program({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, line);
    EXPECT_EQ(version.err, "");

    const auto help = program({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.substr(0, line.size()), line);
  }
}

}  // namespace
}  // namespace kolv::testing
