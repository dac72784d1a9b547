#include "builder/utils/stageRunner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

namespace kolv::builder::utils {

namespace {

constexpr int kBadUse = 127;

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

bool writeReport(int fd, const StageReport& report) {
  const char* data = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> StageRunnerArgs(const std::string& runner, int statusFd, const std::vector<std::string>& env,
                                         const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out{runner, std::string(kStageRunnerWord), std::to_string(statusFd),
                               std::to_string(env.size())};
  out.insert(out.end(), env.begin(), env.end());
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int RunStageRunner(int argc, char** argv) {
  if (argc < 4 || argv[1] != kStageRunnerWord) return badUse("not started by kolv-builder");
  const auto fd = parseNumber<int>(argv[2]);
  const auto count = parseNumber<std::size_t>(argv[3]);
  // After the entries come the program and at least its own name.
  if (!fd || *fd < 0 || !count || *count > static_cast<std::size_t>(argc) - 4 ||
      static_cast<std::size_t>(argc) - 4 - *count < 2) {
    return badUse("arguments are not the runner's");
  }
  // The script must not hold the report's descriptor: it would outlive the runner in background jobs.
  if (::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) return badUse(std::strerror(errno));

  char** const envBegin = argv + 4;
  std::vector<char*> envp(envBegin, envBegin + *count);
  envp.push_back(nullptr);
  const char* program = envBegin[*count];
  std::vector<char*> args(envBegin + *count + 1, argv + argc);
  args.push_back(nullptr);

  StageReport report;
  pid_t pid = -1;
  // The working directory and the standard streams are already the stage's; posix_spawn, not
  // posix_spawnp, as outside the sandbox.
  if (const int err = ::posix_spawn(&pid, program, nullptr, nullptr, args.data(), envp.data()); err != 0) {
    report = {.kind = StageReport::kNotStarted, .value = err};
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return badUse(std::strerror(errno));
    }
    report = {.kind = StageReport::kEnded, .value = status};
  }
  return writeReport(*fd, report) ? 0 : badUse(std::strerror(errno));
}

}  // namespace kolv::builder::utils
