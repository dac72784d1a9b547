/*
 * Builds each line in memory, putting an optional module prefix and a level word in front of the
 * message, and hands it to writeLine. writeLine stamps the line and writes it under one mutex
 * shared by all threads. The Verbose methods read the global switch on each call.
 */
#include "common/logger/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "common/global/global.hpp"

namespace kolv::logger {

namespace {
std::mutex writerMutex;
}  // namespace

std::string LocalDateTime(std::time_t time) {
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return fmt::format("@{}", time);
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 124 and tm_mon 4 print as 2024/05.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

void writeLine(std::string_view text) {
  std::string line = LocalDateTime(std::time(nullptr));
  line += ' ';
  line.append(text);
  line += '\n';

  // The line is formatted before the lock is taken; the lock keeps one thread's partial writes
  // from being split by another's.
  const std::lock_guard lock(writerMutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take fewer bytes than asked, so 40 written of 100 leaves 60 for the next round.
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger NewLogger(std::string module, std::string submodule) { return Logger{std::move(module), std::move(submodule)}; }

void Logger::Log(std::string_view message) const {
  if (Module.empty()) {
    writeLine(message);
    return;
  }
  writeLine(fmt::format("[{}] [{}] {}", Module, Submodule, message));
}

void Logger::Info(std::string_view message) const { Log(fmt::format("INFO: {}", message)); }
void Logger::Warning(std::string_view message) const { Log(fmt::format("WARNING: {}", message)); }
void Logger::Error(std::string_view message) const { Log(fmt::format("ERROR: {}", message)); }

void Logger::VerboseInfo(std::string_view message) const {
  if (global::Verbose()) Info(message);
}
void Logger::VerboseWarning(std::string_view message) const {
  if (global::Verbose()) Warning(message);
}
void Logger::VerboseError(std::string_view message) const {
  if (global::Verbose()) Error(message);
}

}  // namespace kolv::logger
