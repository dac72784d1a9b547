#include "builder/utils/exec.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <unordered_map>
#include <utility>

#include "builder/utils/dir.hpp"
#include "common/global/interrupt.hpp"
#include "common/utils/fd.hpp"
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

// Owns a posix_spawnattr_t from init to destroy; in place, like SpawnFileActions.
class SpawnAttributes {
 public:
  SpawnAttributes() : initError_(::posix_spawnattr_init(&attributes_)) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (initError_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }

  int initError() const { return initError_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int initError_;
};

// Blocks the termination signals for the calling thread while alive, so that a wait can let them in
// only inside ppoll and never miss one that lands between its look at the record and the call.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signal);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;
  ~TerminationSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  // The mask from before, which lets the signals in.
  const sigset_t* previous() const { return &previous_; }

 private:
  sigset_t previous_{};
};

// How long a stage may take to end after the signal was passed on before its group is killed.
constexpr std::chrono::milliseconds kStopGrace{5000};

// Waits until the child `pid` has ended, leaving it unreaped so that its process group cannot vanish
// and its number cannot be reused meanwhile. Returns whether a termination signal was passed on.
Result<bool> waitUntilEnded(pid_t pid) {
  // Through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
  const kolv::utils::Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Only ppoll lets the signals in again; the plain wait without a pidfd must be open to them.
  std::optional<TerminationSignalsBlocked> blocked;
  if (pidFd) blocked.emplace();
  const sigset_t* letSignalsIn = blocked ? blocked->previous() : nullptr;
  bool forwarded = false;
  bool killed = false;
  std::chrono::steady_clock::time_point deadline{};
  for (;;) {
    if (const int signal = global::TerminationSignal(); signal != 0 && !forwarded) {
      std::ignore = ::kill(-pid, signal);
      // A stage stopped by job control (reading the terminal from outside its foreground group)
      // would only meet the signal once continued.
      std::ignore = ::kill(-pid, SIGCONT);
      forwarded = true;
      deadline = std::chrono::steady_clock::now() + kStopGrace;
    }
    if (!pidFd) {
      // A kernel without pidfd_open: a signal that lands just before the call waits for the child.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return forwarded;
      if (errno != EINTR) return fail(Error::system("wait", errno));
      continue;
    }
    std::optional<timespec> timeout;
    if (forwarded && !killed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::ignore = ::kill(-pid, SIGKILL);
        killed = true;
        continue;
      }
      timeout = timespec{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
    }
    pollfd ended{.fd = pidFd.get(), .events = POLLIN, .revents = 0};
    const int n = ::ppoll(&ended, 1, timeout ? &*timeout : nullptr, letSignalsIn);
    if (n > 0) return forwarded;
    if (n < 0 && errno != EINTR) return fail(Error::system("wait", errno));
  }
}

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

Result<int> WaitStage(pid_t pid) {
  ASSIGN_OR_RETURN(const bool forwarded, waitUntilEnded(pid));
  // What the stage started in the background would go on writing into a workspace being removed.
  if (forwarded) std::ignore = ::kill(-pid, SIGKILL);
  return WaitStatus(pid);
}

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
  // A group of its own, so that a termination signal passed on reaches everything the stage started.
  SpawnAttributes attributes;
  if (attributes.initError() != 0) return failSystem("fork/exec", Path, attributes.initError());
  if (const int err = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP); err != 0) {
    return failSystem("fork/exec", Path, err);
  }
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
  if (const int err = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
      err != 0) {
    return failSystem("fork/exec", Path, err);
  }
  return pid;
}

Status Process::Run() const {
  ASSIGN_OR_RETURN(const pid_t pid, Start());
  ASSIGN_OR_RETURN(const int status, WaitStage(pid));
  TRY(global::CheckInterrupted());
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
