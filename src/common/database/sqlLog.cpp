/*
 * Builds the index's log reports and writes each one to a process-wide report stream, which is
 * standard output until SendReportsToStandardError switches it to standard error. reportStatement
 * and reportOpenFailure take the current time and ask utils::WantColour whether that stream takes
 * colour. They format the text with formatStatementReport or formatOpenFailureReport and hand it
 * to writeReport. The formatters depend only on their arguments, so they can be called with a
 * fixed time and colour flag.
 */
#include "common/database/sqlLog.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/core.h>

#include "common/logger/logger.hpp"
#include "common/utils/colour.hpp"

namespace kolv::database {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31;1m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlue = "\x1b[34;1m";
constexpr std::string_view kMagenta = "\x1b[35;1m";

// Without colour the text comes back unchanged, so a report sent to a pipe or file holds no escape
// sequences.
std::string paint(std::string_view text, std::string_view colour, bool enabled) {
  if (!enabled) return std::string(text);
  return fmt::format("{}{}{}", colour, text, kReset);
}

// The fraction of a second is dropped before conversion, so a report shows whole seconds only.
std::string localDateTime(TimePoint now) {
  return logger::LocalDateTime(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now)));
}

// Atomic so that a switch by SendReportsToStandardError and a report on another thread do not race
// on the descriptor.
std::atomic<int> reportFd{STDOUT_FILENO};

// One write per report, so that a report is never split by other output of this process; text the
// program has buffered on stdout goes first, keeping the order in which things happened.
void writeReport(std::string_view text) {
  const int fd = reportFd.load();
  // A flush that fails for good leaves the buffered text behind; the report still goes out.
  while (std::fflush(stdout) != 0 && errno == EINTR) {
  }
  // write may take only part of the text; the loop sends the rest until every byte is out or an
  // error other than EINTR ends it.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the report stream is gone; the caller still gets the statement's error
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string sourcePosition(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (const auto src = file.rfind("/src/"); src != std::string_view::npos) {
    file.remove_prefix(src + 5);
  } else if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return fmt::format("{}:{}", file, where.line());
}

std::string formatStatementReport(TimePoint now, const std::source_location& where, const StatementReport& report,
                                  bool colour) {
  // A report with error text is headed by that error; one without is a slow-statement report
  // headed by the threshold, "SLOW SQL >= 200ms".
  const std::string headline = report.error.empty()
                                   ? paint(fmt::format("SLOW SQL >= {}ms", kSlowStatement.count()), kMagenta, colour)
                                   : paint(report.error, kRed, colour);
  // Two lines: time, position and headline, then the elapsed time to three decimals, the row count
  // and the SQL.
  return fmt::format("\r\n{} {} {}\n{} {} {}\n", localDateTime(now), paint(sourcePosition(where), kGreen, colour),
                     headline, paint(fmt::format("[{:.3f}ms]", report.elapsedMs), kYellow, colour),
                     paint(fmt::format("[rows:{}]", report.rows), kBlue, colour), report.sql);
}

std::string formatOpenFailureReport(TimePoint now, const std::source_location& where, std::string_view error,
                                    bool colour) {
  return fmt::format("\r\n{} {} {}failed to initialize database, got error {}\n", localDateTime(now),
                     paint(sourcePosition(where), kGreen, colour), paint("[error] ", kRed, colour), error);
}

void SendReportsToStandardError() { reportFd.store(STDERR_FILENO); }

void reportStatement(const std::source_location& where, const StatementReport& report) {
  writeReport(
      formatStatementReport(std::chrono::system_clock::now(), where, report, utils::WantColour(reportFd.load())));
}

void reportOpenFailure(const std::source_location& where, std::string_view error) {
  writeReport(
      formatOpenFailureReport(std::chrono::system_clock::now(), where, error, utils::WantColour(reportFd.load())));
}

}  // namespace kolv::database
