// How a stage script is started: its environment (the builder's own plus four KOLV_* variables),
// its working directory (the workspace's `work`) and the platform's wording of how it ended.
#pragma once

#include <string>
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

  // Starts the program with the builder's standard streams and waits until it ends. Failures read
  // "exit status N", "signal: <name>", "chdir <Dir>: <reason>" or "fork/exec <Path>: <reason>".
  Status Run() const;
};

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
