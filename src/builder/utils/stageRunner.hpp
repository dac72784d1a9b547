// The stage runner: what bwrap starts inside the sandbox, kolv-builder itself with kStageRunnerWord
// as its first argument. It starts the stage script with the environment bwrap handed on, PWD put
// back as the stage had it, waits for the script and writes one StageReport to a descriptor: bwrap
// ends with 128+N both when its command exits with 128+N and when signal N kills it, and rewrites
// PWD, so neither its status nor its environment would reach the script unchanged. The environment
// travels as bwrap's environment, never in an argument list other users can read in /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::builder::utils {

// The first argument that makes kolv-builder the stage runner.
inline constexpr std::string_view kStageRunnerWord = "--internal-stage-runner";

// How the script ended, as the runner writes it: one record of two native 32-bit integers.
struct StageReport {
  enum Kind : std::int32_t {
    kNotStarted = 1,  // value: the error number of posix_spawn
    kEnded = 2,       // value: the wait status
  };
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

// Returns the runner's argument list: `runner`, kStageRunnerWord, `statusFd`, the stage's PWD entry
// ("PWD=<pwd>"; "" when the stage has none), `program` and the script's whole argument list `args`.
std::vector<std::string> StageRunnerArgs(const std::string& runner, int statusFd, const std::optional<std::string>& pwd,
                                         const std::string& program, const std::vector<std::string>& args);

// Runs as the stage runner over the argument list StageRunnerArgs made (argv[1] is the word), with
// `envp` as the environment bwrap handed on, and returns the runner's exit status: 0 once the report
// is written, 127 when the arguments are not the runner's or the report cannot be written.
int RunStageRunner(int argc, char** argv, char** envp);

}  // namespace kolv::builder::utils
