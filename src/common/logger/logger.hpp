// Log lines on standard error: "<local date and time> [Module] [Submodule] LEVEL: message", each line
// written with a single write so that lines from one process never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kolv::logger {

struct Logger {
  std::string Module;
  std::string Submodule;

  // Writes "[Module] [Submodule] " + message, or the message alone when Module is empty.
  void Log(std::string_view message) const;

  void Info(std::string_view message) const;
  void Warning(std::string_view message) const;
  void Error(std::string_view message) const;
  // The same lines, written only while the verbose switch is on.
  void VerboseInfo(std::string_view message) const;
  void VerboseWarning(std::string_view message) const;
  void VerboseError(std::string_view message) const;
};

Logger NewLogger(std::string module, std::string submodule);

// "YYYY/MM/DD HH:MM:SS" in local time, the stamp of every log line and report; "@<seconds>" for a
// time whose year is beyond int, which has no date to show.
std::string LocalDateTime(std::time_t time);

// The process-wide line writer: prefixes "YYYY/MM/DD HH:MM:SS " in local time, appends a line feed
// and writes the whole line to standard error at once.
void writeLine(std::string_view text);

}  // namespace kolv::logger
