// How a stage script is started: its environment (the builder's own plus four KOLV_* variables),
// its working directory (the workspace's `work`) and the platform's wording of how it ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/global/error.hpp"

namespace kolv::builder::utils {

// A child process that is prepared but not started.
struct Process {
  // The program, used as it is: it is never looked up in PATH. A relative path is taken from the
  // builder's working directory, not from Dir.
  std::string Path;
  // The whole argument list, the program path first.
  std::vector<std::string> Args;
  // The whole environment as "NAME=value" entries.
  std::vector<std::string> Env;
  // The child's working directory; empty keeps the builder's.
  std::string Dir;

  // Returns the argument list the program is started with: Args, or Path alone when Args is empty.
  std::vector<std::string> Argv() const { return Args.empty() ? std::vector<std::string>{Path} : Args; }

  // Starts the program with the builder's standard streams and waits until it ends (WaitStage).
  // Failures read "exit status N", "signal: <name>", "chdir <Dir>: <reason>", "fork/exec <Path>:
  // <reason>", or "interrupted by SIGTERM" (or the like) once a termination signal has arrived.
  Status Run() const;

  // Checks Dir as the child's chdir will find it ("chdir <Dir>: <reason>") and returns the path the
  // program is started by: Path, made absolute against the builder's directory when Dir is set.
  Result<std::string> ProgramPath() const;
  // Starts the program without waiting, as the leader of a process group of its own, and returns
  // its process id. The child keeps each of
  // `keepFds` under its number, close-on-exec or not; `stderrFd`, when not -1, becomes its standard
  // error. Failures read as Run's do before the child starts.
  Result<pid_t> Start(const std::vector<int>& keepFds = {}, int stderrFd = -1) const;
};

// Returns the value of NAME in "NAME=value" entries, the last one winning as in the environment a
// child is started with; nothing when no entry names it.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name);

// Waits for the child `pid` and returns its wait status.
Result<int> WaitStatus(pid_t pid);
// Waits for the child `pid`, which Start made the leader of its own process group, and returns its
// wait status. A termination signal that arrives meanwhile (see global::TerminationSignals) is
// passed on to the whole group; the group is killed if the child has not ended 5 seconds later, and
// whatever it still holds once the child ended.
Result<int> WaitStage(pid_t pid);
// Returns the failure a wait status stands for: none for exit status 0, "exit status N",
// "signal: <name>".
Status WaitResult(int status);

// What a stage script is started with.
struct ExecEnv {
  // The builder's working directory when the command started; kept for reference only.
  std::string Pwd;
  // The absolute package directory.
  std::string PkgPath;
  // The target as the build driver settled it, not normalised.
  std::string Target;
  // The recipe's package.name and package.version as texts, copied in by whoever fills the record.
  std::string PackageName;
  std::string PackageVersion;

  // Returns the builder's environment in its order followed by KOLV_PACKAGE_NAME,
  // KOLV_PACKAGE_VERSION, KOLV_INSTALL_DIR (DirWorkInstall of PkgPath) and KOLV_TARGET. A name that
  // occurs more than once keeps its last value at the position of its first occurrence, so the
  // four replace inherited variables of the same names in place. Nothing else changes, PWD included.
  std::vector<std::string> prepareEnv() const;

  // Returns a child for `program` with the argument list {program, args...}, prepareEnv() as its
  // environment and DirWork of PkgPath as its working directory.
  Process Command(const std::string& program, const std::vector<std::string>& args = {}) const;
};

}  // namespace kolv::builder::utils
