#include "support/sandbox.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace kolv::testing {

Sandbox::Sandbox() {
  ::mkdir(configDir().c_str(), 0755);
  ::mkdir((dir_ / "home").c_str(), 0755);
  ::mkdir((dir_ / "tmp").c_str(), 0755);
  env_ = {
      {"HOME", dir_ / "home"},
      {"TMPDIR", dir_ / "tmp"},
      {"KOLV_CONFIG_DIR", configDir()},
      {"TZ", "UTC"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C"},
  };
  // Sanitizer settings must reach the programs when the suite runs in a sanitizer build.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_[name] = value;
  }
  cwd = dir_.path();
}

RunResult Sandbox::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv, RunOptions{.cwd = cwd, .env = env_, .stdinText = std::nullopt});
}

RunResult Sandbox::repo(const std::vector<std::string>& args) const { return run(repoProgram(), args); }
RunResult Sandbox::builder(const std::vector<std::string>& args) const { return run(builderProgram(), args); }

// The programs' paths are compiled into the end-to-end test binary; these read them from the
// environment that binary's main sets up (see tests/e2e), falling back to the build tree layout.
std::string repoProgram() {
  if (const char* p = std::getenv("KOLV_TEST_REPO_BIN")) return p;
  throw std::runtime_error("KOLV_TEST_REPO_BIN is not set");
}

std::string builderProgram() {
  if (const char* p = std::getenv("KOLV_TEST_BUILDER_BIN")) return p;
  throw std::runtime_error("KOLV_TEST_BUILDER_BIN is not set");
}

std::string sourceDir() {
  if (const char* p = std::getenv("KOLV_TEST_SOURCE_DIR")) return p;
  throw std::runtime_error("KOLV_TEST_SOURCE_DIR is not set");
}

}  // namespace kolv::testing
