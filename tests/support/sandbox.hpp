// The end-to-end harness: a fresh temporary directory with a controlled environment (HOME, TMPDIR,
// KOLV_CONFIG_DIR pointing at an empty directory, TZ, a minimal PATH) in which the built programs run.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::testing {

class Sandbox {
 public:
  Sandbox();

  const std::string& root() const { return dir_.path(); }
  std::string operator/(const std::string& relative) const { return dir_ / relative; }

  // The environment every run gets; tests may change or erase entries.
  std::map<std::string, std::string>& env() { return env_; }
  // Directory searched for the system configuration (empty unless a test writes a config there).
  std::string configDir() const { return dir_ / "etc-kolv"; }
  // The working directory of runs; defaults to root().
  std::string cwd;

  RunResult run(const std::string& program, const std::vector<std::string>& args) const;
  RunResult repo(const std::vector<std::string>& args) const;
  RunResult builder(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

// Paths of the programs under test and of the source tree.
std::string repoProgram();
std::string builderProgram();
std::string sourceDir();

}  // namespace kolv::testing
