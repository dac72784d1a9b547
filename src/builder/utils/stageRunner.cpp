#include "builder/utils/stageRunner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include <fmt/core.h>

#include "builder/utils/exec.hpp"
#include "common/utils/fs.hpp"

namespace kolv::builder::utils {

namespace {

constexpr int kBadUse = 127;
constexpr std::string_view kPwdPrefix = "PWD=";

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int badUse(const char* why) {
  std::ignore = std::fprintf(stderr, "kolv-builder %.*s: %s\n", static_cast<int>(kStageRunnerWord.size()),
                             kStageRunnerWord.data(), why);
  return kBadUse;
}

}  // namespace

std::vector<std::string> StageRunnerArgs(const std::string& runner, int statusFd, const std::optional<std::string>& pwd,
                                         const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out{runner, std::string(kStageRunnerWord), std::to_string(statusFd),
                               pwd ? fmt::format("{}{}", kPwdPrefix, *pwd) : std::string(), program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int RunStageRunner(int argc, char** argv, char** envp) {
  constexpr int kFixed = 5;  // runner, word, descriptor, PWD entry, program
  // After the program comes at least its own name.
  if (argc < kFixed + 1 || argv[1] != kStageRunnerWord) return badUse("not started by kolv-builder");
  const auto fd = parseNumber<int>(argv[2]);
  const std::string_view pwd = argv[3];
  if (!fd || *fd < 0 || !(pwd.empty() || pwd.starts_with(kPwdPrefix))) {
    return badUse("arguments are not the runner's");
  }
  // The script must not hold the report's descriptor: it would outlive the runner in background jobs.
  if (::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) return badUse(std::strerror(errno));
  // Nor reach it through /proc/<runner>/fd, or trace the runner to forge a report: a process that is
  // not dumpable is out of reach of one without capabilities. The script's exec makes it dumpable.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return badUse(std::strerror(errno));

  // bwrap set PWD to the working directory, in place or at the end: put the stage's back where it
  // was, or drop it when the stage had none.
  std::vector<char*> env;
  for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kPwdPrefix)) {
      env.push_back(*entry);
    } else if (!pwd.empty()) {
      env.push_back(argv[3]);
    }
  }
  env.push_back(nullptr);
  const char* program = argv[4];
  std::vector<char*> args(argv + kFixed, argv + argc);
  args.push_back(nullptr);

  StageReport report;
  pid_t pid = -1;
  // The working directory and the standard streams are already the stage's; posix_spawn, not
  // posix_spawnp, as outside the sandbox.
  if (const int err = ::posix_spawn(&pid, program, nullptr, nullptr, args.data(), env.data()); err != 0) {
    report = {.kind = StageReport::kNotStarted, .value = err};
  } else {
    const Result<int> status = WaitStatus(pid);
    if (!status) return badUse(status.error().message().c_str());
    report = {.kind = StageReport::kEnded, .value = *status};
  }
  const Status written =
      kolv::utils::writeAll(*fd, std::string_view(reinterpret_cast<const char*>(&report), sizeof report), "report");
  return written ? 0 : badUse(written.error().message().c_str());
}

}  // namespace kolv::builder::utils
