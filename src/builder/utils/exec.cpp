#include "builder/utils/exec.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <unordered_map>
#include <utility>

#include "builder/utils/dir.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::utils {

namespace {

// Owns a posix_spawn_file_actions_t from init to destroy. It stays in place: the structure is not
// documented as movable.
class SpawnFileActions {
 public:
  SpawnFileActions() : initError_(::posix_spawn_file_actions_init(&actions_)) {}
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() {
    if (initError_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }

  // The error number of init, 0 when the actions are usable.
  int initError() const { return initError_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int initError_;
};

struct SignalName {
  int number;
  const char* name;
};

// The C library's descriptions of the signals, with a lower-case first letter as they read after
// "signal: ".
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGSTKFLT, "stack fault"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
    {SIGPWR, "power failure"},
    {SIGSYS, "bad system call"},
};

std::string signalName(int number) {
  for (const SignalName& entry : kSignalNames) {
    if (entry.number == number) return entry.name;
  }
  return fmt::format("signal {}", number);  // real-time signals have no names of their own
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Keeps one entry per name: the last value, at the position where the name first appeared.
std::vector<std::string> dedupEnv(std::vector<std::string> entries) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> positions;
  for (std::string& entry : entries) {
    const auto [it, inserted] = positions.try_emplace(std::string(envName(entry)), kept.size());
    if (inserted) {
      kept.push_back(std::move(entry));
    } else {
      kept[it->second] = std::move(entry);
    }
  }
  return kept;
}

// Returns pointers into `strings` followed by the terminating null pointer that exec expects.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Checks what the child's chdir will find, so that its failure is told apart from the exec's: the
// spawn call reports both as a bare error number.
Status checkWorkingDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failSystem("chdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return failSystem("chdir", dir, ENOTDIR);
  if (::access(dir.c_str(), X_OK) != 0) return failSystem("chdir", dir, errno);
  return {};
}

}  // namespace

Result<int> WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::system("wait", errno));
  }
  return status;
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      found = entry.substr(name.size() + 1);
    }
  }
  return found;
}

Status WaitResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return failf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return failf("signal: {}", signalName(WTERMSIG(status)));
  return failf("wait status {}", status);
}

Result<std::string> Process::ProgramPath() const {
  if (Dir.empty()) return Path;
  TRY(checkWorkingDir(Dir));
  // The child changes directory before it executes, so a relative program path would otherwise
  // be looked for below Dir.
  if (Path.empty() || Path.front() == '/') return Path;
  ASSIGN_OR_RETURN(const std::string cwd, kolv::utils::currentDir());
  return kolv::utils::joinPath({cwd, Path});
}

Result<pid_t> Process::Start(const std::vector<int>& keepFds, int stderrFd) const {
  ASSIGN_OR_RETURN(const std::string program, ProgramPath());

  SpawnFileActions actions;
  if (actions.initError() != 0) return failSystem("fork/exec", Path, actions.initError());
  if (!Dir.empty()) {
    if (const int err = ::posix_spawn_file_actions_addchdir_np(actions.get(), Dir.c_str()); err != 0) {
      return failSystem("chdir", Dir, err);
    }
  }
  // A descriptor duplicated onto itself loses close-on-exec, in the child only.
  for (const int fd : keepFds) {
    if (const int err = ::posix_spawn_file_actions_adddup2(actions.get(), fd, fd); err != 0) {
      return failSystem("fork/exec", Path, err);
    }
  }
  if (stderrFd >= 0) {
    if (const int err = ::posix_spawn_file_actions_adddup2(actions.get(), stderrFd, STDERR_FILENO); err != 0) {
      return failSystem("fork/exec", Path, err);
    }
  }

  std::vector<std::string> args = Argv();
  std::vector<std::string> env = Env;
  const std::vector<char*> argv = cStrings(args);
  const std::vector<char*> envp = cStrings(env);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is never searched for in PATH.
  if (const int err = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
      err != 0) {
    return failSystem("fork/exec", Path, err);
  }
  return pid;
}

Status Process::Run() const {
  ASSIGN_OR_RETURN(const pid_t pid, Start());
  ASSIGN_OR_RETURN(const int status, WaitStatus(pid));
  return WaitResult(status);
}

std::vector<std::string> ExecEnv::prepareEnv() const {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  entries.push_back("KOLV_PACKAGE_NAME=" + PackageName);
  entries.push_back("KOLV_PACKAGE_VERSION=" + PackageVersion);
  entries.push_back("KOLV_INSTALL_DIR=" + DirWorkInstall(PkgPath));
  entries.push_back("KOLV_TARGET=" + Target);
  return dedupEnv(std::move(entries));
}

Process ExecEnv::Command(const std::string& program, const std::vector<std::string>& args) const {
  Process process{.Path = program, .Args = {program}, .Env = prepareEnv(), .Dir = DirWork(PkgPath)};
  process.Args.insert(process.Args.end(), args.begin(), args.end());
  return process;
}

}  // namespace kolv::builder::utils
