// Stage scripts inside bwrap (build --sandbox): of the host's file system only its programs and
// libraries, read-only, the package directory read-only with its workspace writable, and private empty
// directories where a host keeps state and services listen; a minimal /dev, new user, PID, IPC and UTS
// namespaces without capabilities, a new session and, for every stage but download, no network. The
// stage runner inside reports how the script ended, so a sandboxed stage fails with the same words as
// an unsandboxed one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/utils/exec.hpp"
#include "common/config/config.hpp"
#include "common/global/error.hpp"

namespace kolv::builder::utils {

// A top-level entry of the host's root that holds programs or libraries: a directory, bound
// read-only, or a symbolic link, made again with the same target.
struct SystemEntry {
  std::string name;                       // "usr", "lib64", ...
  std::optional<std::string> linkTarget;  // set for a link
  bool operator==(const SystemEntry&) const = default;
};

// What the sandboxed stages of one build share.
struct Sandbox {
  std::string bwrap;                // bwrap's absolute path
  std::string runner;               // this program's absolute path, started inside as the stage runner
  std::string pkgPath;              // the package directory: read-only inside, except its DirWork
  std::vector<SystemEntry> system;  // what of the host's root the stage sees as it is (SystemEntries)
  uid_t uid = 0;                    // the ids the stage sees (StageIds)
  gid_t gid = 0;
};

// The user and group a stage runs as when the builder runs as root. Root inside would have tools
// such as tar restore the owners an archive names, which fail as only one id exists in the sandbox.
inline constexpr uid_t kRootStageId = 1000;

// Whether a stage may reach the network: download fetches sources, the others may not.
enum class Network { Shared, None };

// The configuration key that turns the sandbox on for every build.
inline constexpr std::string_view kSandboxKey = "builder.sandbox";

// Returns whether the build runs its stages in the sandbox: `flag` (--sandbox) when given, else
// builder.sandbox of `config`, else false. A builder.sandbox that is not true or false is an error
// naming the configuration file when the flag is not given.
Result<bool> SandboxWanted(const config::Store& config, std::optional<bool> flag);

// Returns the first executable regular file called `name` in the directories of `pathList` (the
// syntax of PATH), or nothing. Empty and relative directories are skipped.
std::optional<std::string> FindInPath(std::string_view name, std::string_view pathList);

// Returns the ids a builder running as `uid` and `gid` gives its stages: its own, or kRootStageId for
// both when `uid` is root. Either way they map to the builder's own ids outside.
std::pair<uid_t, gid_t> StageIds(uid_t uid, gid_t gid);

// Returns the entries of the directory `root` (the host's "/") a stage sees as they are: usr, etc,
// opt, bin, sbin and every lib*, where they are directories or symbolic links, sorted by name.
Result<std::vector<SystemEntry>> SystemEntries(const std::string& root);

// Returns bwrap's whole argument list (bwrap first) that starts `stage` by `program` (its
// ProgramPath) through the stage runner, which writes its report to `statusFd`.
std::vector<std::string> SandboxArgs(const Process& stage, const std::string& program, const Sandbox& sandbox,
                                     Network network, int statusFd);

// Fails when a directory of the workspace (work, work/install, wrap, wrap/install) is there as
// anything but a directory. A package that ships one as a link would have the builder make
// directories through it, bind its target writable, or wrap into it; checked before they are made.
Status CheckWorkspaceDirs(const std::string& pkgPath);

// Finds bwrap in PATH, this program and the host's SystemEntries, then starts /bin/true the way a stage without network
// is started, so that a missing bwrap or a kernel that refuses the namespaces stops the build before any stage runs.
// Errors begin with "sandbox: " and carry bwrap's own message.
Result<Sandbox> OpenSandbox(const std::string& pkgPath);

// Runs `stage` in the sandbox with its standard streams, working directory and environment; it
// fails as Process::Run does ("exit status N", "signal: <name>", "fork/exec <Path>: <reason>",
// "chdir <Dir>: <reason>", "interrupted by SIGTERM"), or with "sandbox: ..." when bwrap ends without
// the runner's report or the stage left a workspace directory as something else (CheckWorkspaceDirs).
// A termination signal reaches bwrap, whose death ends everything in the sandbox.
Status RunSandboxed(const Process& stage, const Sandbox& sandbox, Network network);

}  // namespace kolv::builder::utils
