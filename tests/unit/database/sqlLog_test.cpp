/*
 * Checks the SQL log reports: each is built twice from the same inputs, plain and coloured, and
 * the plain text must start with a CRLF and a date and time, end with the expected tail and hold
 * no escape byte, while the coloured text must equal it once its colour sequences are removed.
 */
#include "common/database/sqlLog.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace kolv::database {
namespace {

std::string withoutColours(const std::string& text) {
  // Matches ANSI colour sequences: ESC, '[', any digits and semicolons, then 'm'.
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escape, "");
}

TEST(SqlLog, ReportsReadTheSameWithAndWithoutColours) {
  const auto where = std::source_location::current();
  // Every report is given this same call site, so each tail expects the same file:line position.
  const std::string position = "sqlLog_test.cpp:" + std::to_string(where.line());
  const TimePoint now = std::chrono::system_clock::now();

  // In the tails, 1.23456ms prints with three decimals as 1.235ms, an error line takes the place
  // of the slow-query line, and 250ms without an error gets the 'SLOW SQL >= 200ms' line.
  struct Case {
    std::string plain;
    std::string coloured;
    std::string wantTail;  // everything after the date and time
  } cases[] = {
      {formatStatementReport(now, where, {.error = "no such table: x", .elapsedMs = 1.23456, .rows = 0, .sql = "S"},
                             false),
       formatStatementReport(now, where, {.error = "no such table: x", .elapsedMs = 1.23456, .rows = 0, .sql = "S"},
                             true),
       " " + position + " no such table: x\n[1.235ms] [rows:0] S\n"},
      {formatStatementReport(now, where, {.error = "", .elapsedMs = 250, .rows = 7, .sql = "SELECT 1"}, false),
       formatStatementReport(now, where, {.error = "", .elapsedMs = 250, .rows = 7, .sql = "SELECT 1"}, true),
       " " + position + " SLOW SQL >= 200ms\n[250.000ms] [rows:7] SELECT 1\n"},
      {formatOpenFailureReport(now, where, "unable to open database file", false),
       formatOpenFailureReport(now, where, "unable to open database file", true),
       " " + position + " [error] failed to initialize database, got error unable to open database file\n"},
  };
  // Only the shape of the date and time is checked, since its digits follow the clock; everything
  // after it is compared exactly through the match suffix.
  static const std::regex head("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantTail);
    std::smatch m;
    // match_continuous anchors the match at the first character, so any text before the CRLF fails
    // the case.
    ASSERT_TRUE(std::regex_search(c.plain, m, head, std::regex_constants::match_continuous)) << c.plain;
    EXPECT_EQ(m.suffix().str(), c.wantTail);
    EXPECT_EQ(c.plain.find('\x1b'), std::string::npos);
    EXPECT_NE(c.coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(withoutColours(c.coloured), c.plain);
  }
}

}  // namespace
}  // namespace kolv::database
