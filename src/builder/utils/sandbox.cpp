#include "builder/utils/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "builder/utils/dir.hpp"
#include "builder/utils/stageRunner.hpp"
#include "common/global/interrupt.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"

namespace kolv::builder::utils {

namespace {

// The program the probe runs: it needs nothing, so only the sandbox itself can fail it.
constexpr const char* kProbeProgram = "/bin/true";
// How much of bwrap's standard error the probe keeps for its message: the end, where bwrap's own
// line is.
constexpr std::size_t kProbeErrorBytes = 4096;
// What of a fresh /proc is bound read-only over itself, where it exists.
constexpr const char* kProcCovered[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};
// Where a host keeps state and its services listen (sockets in /run, /var/lib, /var/spool, /srv,
// home directories): the stage sees each empty and private to it. A read-only bind would not do, as
// connect() on a socket needs no write access to the file system.
constexpr const char* kPrivateDirs[] = {"/home", "/media", "/mnt", "/root", "/run", "/srv", "/tmp", "/var"};
// Entries of the host's root that hold programs, libraries and their settings; besides these, bin,
// sbin and lib*, the stage sees nothing of the host but its package directory.
constexpr std::string_view kSystemTrees[] = {"etc", "opt", "usr"};

std::string valueKind(const config::Value& value) {
  if (value.is<std::string>()) return "a string";
  if (value.is<std::int64_t>()) return "an integer";
  if (value.is<double>()) return "a float";
  if (value.is<config::DateTime>()) return "a date or time";
  if (value.is<config::Array>()) return "an array";
  return "a table";
}

// bwrap binds the target of a symbolic link, so a package that ships `work` as a link to a host
// directory would have that directory made writable.
Status checkWorkspace(const std::string& dir, bool mayBeMissing) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (mayBeMissing && errno == ENOENT) return {};
    return failSystem("sandbox: stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return failf("sandbox: {}: not a directory ({})", dir, kolv::utils::fileKind(st.st_mode));
  return {};
}

// How a sandboxed start ended: bwrap's wait status and the runner's report, if it wrote one.
struct Outcome {
  int bwrapStatus = 0;
  std::optional<StageReport> report;
  std::string errors;  // the end of bwrap's standard error, when it was captured
};

Result<std::string> readTail(int fd, std::size_t keep) {
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failSystem("read", "bwrap's standard error", errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 2 * keep) text.erase(0, text.size() - keep);
  }
  if (text.size() > keep) text.erase(0, text.size() - keep);
  return text;
}

// Starts `stage` through bwrap and the runner and waits for bwrap. With `captureErrors`, bwrap's
// standard error (and the stage's) goes to Outcome::errors instead of the builder's.
Result<Outcome> startInside(const Process& stage, const std::string& program, const Sandbox& sandbox, Network network,
                            bool captureErrors) {
  TRY(checkWorkspace(DirWork(sandbox.pkgPath), false));
  int fds[2];
  // Non-blocking: the report is read once bwrap has ended, when it is there or will never be.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::system("sandbox: pipe", errno));
  kolv::utils::Fd reportRead(fds[0]);
  kolv::utils::Fd reportWrite(fds[1]);
  kolv::utils::Fd errorsRead;
  kolv::utils::Fd errorsWrite;
  if (captureErrors) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::system("sandbox: pipe", errno));
    errorsRead = kolv::utils::Fd(fds[0]);
    errorsWrite = kolv::utils::Fd(fds[1]);
  }

  std::vector<std::string> args = SandboxArgs(stage, program, sandbox, network, reportWrite.get());
  // The stage's environment is bwrap's, which hands it on to the runner: in an argument list it
  // would be readable by every user and bound by the kernel's limit on one argument.
  const Process bwrap{.Path = sandbox.bwrap, .Args = std::move(args), .Env = stage.Env, .Dir = ""};
  ASSIGN_OR_RETURN(const pid_t pid, bwrap.Start({reportWrite.get()}, captureErrors ? errorsWrite.get() : -1));
  reportWrite.reset();
  errorsWrite.reset();

  // Read to the end before the wait, so that bwrap never blocks on a full pipe; waited for either way.
  std::optional<Result<std::string>> errors;
  if (captureErrors) errors = readTail(errorsRead.get(), kProbeErrorBytes);
  Outcome outcome;
  ASSIGN_OR_RETURN(outcome.bwrapStatus, WaitStage(pid));
  if (errors) {
    if (!*errors) return fail(std::move(*errors).error());
    outcome.errors = std::move(**errors);
  }

  // The runner exits 0 once it has written its one report; anything else is no report at all.
  StageReport reports[2];
  ssize_t n = -1;
  do {
    n = ::read(reportRead.get(), reports, sizeof reports);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof reports[0]) && outcome.bwrapStatus == 0) outcome.report = reports[0];
  return outcome;
}

// Says how bwrap ended when the runner's report is missing: "ended without a report of the stage:
// exit status N" (or "signal: <name>").
std::string withoutReport(const Outcome& outcome) {
  const Status bwrapEnded = WaitResult(outcome.bwrapStatus);
  return fmt::format("ended without a report of the stage: {}",
                     bwrapEnded ? "exit status 0" : bwrapEnded.error().message());
}

// Returns the failure `outcome` stands for, worded as Process::Run words a stage's.
Status stageResult(const Outcome& outcome, const Process& stage, const Sandbox& sandbox) {
  if (outcome.report && outcome.report->kind == StageReport::kNotStarted) {
    return failSystem("fork/exec", stage.Path, outcome.report->value);
  }
  if (outcome.report && outcome.report->kind == StageReport::kEnded) return WaitResult(outcome.report->value);
  return failf("sandbox: {} {}", sandbox.bwrap, withoutReport(outcome));
}

// Returns the last line of `text` that is not blank.
std::string lastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const std::size_t newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

bool isSystemTree(std::string_view name) {
  return std::ranges::find(kSystemTrees, name) != std::ranges::end(kSystemTrees);
}

// bin, sbin and lib* are links into /usr on merged systems and directories on others; both stay so.
bool isSystemLinkOrTree(std::string_view name) { return name == "bin" || name == "sbin" || name.starts_with("lib"); }

}  // namespace

Result<bool> SandboxWanted(const config::Store& config, std::optional<bool> flag) {
  // The flag wins outright, so a bad setting never stops a build that says what it wants.
  if (flag) return *flag;
  const config::Value* value = config.Get(kSandboxKey);
  if (value == nullptr) return false;
  // A sandbox the packager thinks is on must not silently be off: a wrong type is an error.
  if (!value->is<bool>()) {
    return failf("{}: {} must be true or false, not {}", config.ConfigFileUsed(), kSandboxKey, valueKind(*value));
  }
  return *value->get<bool>();
}

std::optional<std::string> FindInPath(std::string_view name, std::string_view pathList) {
  for (;;) {
    const std::size_t colon = pathList.find(':');
    const std::string_view dir = pathList.substr(0, colon);
    if (dir.starts_with('/')) {
      const std::string candidate = kolv::utils::joinPath({dir, name});
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    pathList.remove_prefix(colon + 1);
  }
}

std::pair<uid_t, gid_t> StageIds(uid_t uid, gid_t gid) {
  if (uid == 0) return {kRootStageId, kRootStageId};
  return {uid, gid};
}

Result<std::vector<SystemEntry>> SystemEntries(const std::string& root) {
  ASSIGN_OR_RETURN(const kolv::utils::Fd dir, kolv::utils::openFile(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<SystemEntry> entries;
  kolv::utils::DirLister lister;
  TRY(lister.list(dir.get(), root, [&](std::string_view name, unsigned char /*type*/) -> Status {
    const bool tree = isSystemTree(name);
    if (!tree && !isSystemLinkOrTree(name)) return {};
    const std::string entry(name);
    const std::string path = kolv::utils::joinPath({root, name});
    // usr, etc and opt are bound, which follows a link; the others are made again as they are.
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, tree ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      if (tree && errno == ENOENT) return {};  // a link to nowhere: nothing to bind
      return failSystem("stat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({.name = entry, .linkTarget = std::nullopt});
    } else if (S_ISLNK(st.st_mode)) {
      ASSIGN_OR_RETURN(std::string target, kolv::utils::readLinkAt(dir.get(), entry.c_str(), path));
      entries.push_back({.name = entry, .linkTarget = std::move(target)});
    }
    return {};
  }));
  std::ranges::sort(entries, {}, &SystemEntry::name);
  return entries;
}

std::vector<std::string> SandboxArgs(const Process& stage, const std::string& program, const Sandbox& sandbox,
                                     Network network, int statusFd) {
  // IPC objects and the host name are the host's unless unshared; a new session leaves the stage no
  // controlling terminal to push input into.
  std::vector<std::string> args{sandbox.bwrap, "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts"};
  if (network == Network::None) args.emplace_back("--unshare-net");
  // Without dropping them, a stage running as root keeps the capabilities to remount the read-only
  // binds writable.
  args.insert(args.end(), {"--die-with-parent", "--new-session", "--cap-drop", "ALL", "--uid",
                           std::to_string(sandbox.uid), "--gid", std::to_string(sandbox.gid)});
  // The root is bwrap's own empty one: what is not named here is not there.
  for (const SystemEntry& entry : sandbox.system) {
    const std::string path = "/" + entry.name;
    if (entry.linkTarget) {
      args.insert(args.end(), {"--symlink", *entry.linkTarget, path});
    } else {
      args.insert(args.end(), {"--ro-bind", path, path});
    }
  }
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});
  // A fresh /proc is writable where file modes allow, and the kernel's settings there belong to
  // root, which a stage run by root still is: they are covered read-only.
  for (const char* covered : kProcCovered) args.insert(args.end(), {"--ro-bind-try", covered, covered});
  for (const char* dir : kPrivateDirs) args.insert(args.end(), {"--tmpfs", dir});
  // A TMPDIR below a private directory names one it lacks; it is made there, empty.
  if (const auto tmpdir = EnvValue(stage.Env, "TMPDIR"); tmpdir && tmpdir->starts_with('/')) {
    const std::string cleaned = kolv::utils::cleanPath(*tmpdir);
    for (const std::string_view dir : kPrivateDirs) {
      if (cleaned != dir && kolv::utils::isWithin(dir, cleaned)) {
        args.insert(args.end(), {"--dir", cleaned});
      }
    }
  }
  // After the private directories, so that a package directory or a builder below them is still
  // there; the package directory may lie below a system tree too.
  const std::string work = DirWork(sandbox.pkgPath);
  args.insert(args.end(), {"--ro-bind", sandbox.pkgPath, sandbox.pkgPath, "--bind", work, work, "--ro-bind",
                           sandbox.runner, sandbox.runner});
  if (!stage.Dir.empty()) args.insert(args.end(), {"--chdir", stage.Dir});
  args.emplace_back("--");
  const std::vector<std::string> runner =
      StageRunnerArgs(sandbox.runner, statusFd, EnvValue(stage.Env, "PWD"), program, stage.Argv());
  args.insert(args.end(), runner.begin(), runner.end());
  return args;
}

Status CheckWorkspaceDirs(const std::string& pkgPath) {
  for (const std::string& dir :
       {DirWork(pkgPath), DirWorkInstall(pkgPath), DirWrap(pkgPath), DirWrapInstall(pkgPath)}) {
    TRY(checkWorkspace(dir, true));
  }
  return {};
}

Result<Sandbox> OpenSandbox(const std::string& pkgPath) {
  const char* path = std::getenv("PATH");
  const std::string pathList = path != nullptr ? path : "";
  std::optional<std::string> bwrap = FindInPath("bwrap", pathList);
  if (!bwrap) return failf("sandbox: bwrap not found in PATH {}", kolv::utils::quote(pathList));
  ASSIGN_OR_RETURN_WRAP(std::string runner, kolv::utils::readLinkAt(AT_FDCWD, "/proc/self/exe", "/proc/self/exe"),
                        "sandbox");
  ASSIGN_OR_RETURN_WRAP(std::vector<SystemEntry> system, SystemEntries("/"), "sandbox");
  const auto [uid, gid] = StageIds(::getuid(), ::getgid());
  Sandbox sandbox{.bwrap = std::move(*bwrap),
                  .runner = std::move(runner),
                  .pkgPath = pkgPath,
                  .system = std::move(system),
                  .uid = uid,
                  .gid = gid};

  const Process probe{.Path = kProbeProgram, .Args = {kProbeProgram}, .Env = {}, .Dir = DirWork(pkgPath)};
  ASSIGN_OR_RETURN(const std::string program, probe.ProgramPath());
  ASSIGN_OR_RETURN(const Outcome outcome, startInside(probe, program, sandbox, Network::None, true));
  if (Status ran = stageResult(outcome, probe, sandbox); !ran) {
    // bwrap's own last line says best why; else the probe's failure, bwrap named once.
    std::string cause = lastLine(outcome.errors);
    if (cause.empty()) cause = outcome.report ? ran.error().message() : fmt::format("it {}", withoutReport(outcome));
    return failf("sandbox: {} cannot run a stage here: {}", sandbox.bwrap, cause);
  }
  return sandbox;
}

Status RunSandboxed(const Process& stage, const Sandbox& sandbox, Network network) {
  ASSIGN_OR_RETURN(const std::string program, stage.ProgramPath());
  ASSIGN_OR_RETURN(const Outcome outcome, startInside(stage, program, sandbox, network, false));
  TRY(global::CheckInterrupted());
  TRY(stageResult(outcome, stage, sandbox));
  // The stage could replace work/install with a link; the wrap stage, outside, must not follow it.
  return CheckWorkspaceDirs(sandbox.pkgPath);
}

}  // namespace kolv::builder::utils
