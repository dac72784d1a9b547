// The index's own log, on standard output unless SendReportsToStandardError: failing statements,
// statements slower than a threshold and a failed open. Each report starts with "\r\n", the local date
// and time and the source position of the code that issued the statement; colours are used only on a
// terminal that wants them (utils::WantColour).
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "common/database/timestamp.hpp"

namespace kolv::database {

// Statements that run longer than this are reported even when they succeed.
inline constexpr std::chrono::milliseconds kSlowStatement{200};

struct StatementReport {
  std::string_view error;  // the statement's error text; empty for a slow statement that succeeded
  double elapsedMs = 0;
  std::int64_t rows = 0;
  std::string_view sql;  // with its values written in
};

// Returns "file:line", the file relative to the source tree's src/ directory, or its base name when the
// path lies outside one.
std::string sourcePosition(const std::source_location& where);

// Returns the text of one statement report made at `now`.
std::string formatStatementReport(TimePoint now, const std::source_location& where, const StatementReport& report,
                                  bool colour);

// Returns the text of the report of a connection that could not be opened.
std::string formatOpenFailureReport(TimePoint now, const std::source_location& where, std::string_view error,
                                    bool colour);

// Sends every later report to standard error instead of standard output, for commands whose standard
// output is data that scripts read (a listing, a JSON document).
void SendReportsToStandardError();

// Writes a statement report to the report stream, coloured as utils::WantColour decides.
void reportStatement(const std::source_location& where, const StatementReport& report);
// Writes an open failure report to the report stream, coloured as utils::WantColour decides.
void reportOpenFailure(const std::source_location& where, std::string_view error);

}  // namespace kolv::database
