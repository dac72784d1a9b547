/*
 * Tests expandSql, which writes bound values into the '?' placeholders of a SQL text so the
 * statement can be shown in full.
 */
#include "common/database/statement.hpp"

#include <gtest/gtest.h>

namespace kolv::database {
namespace {

// Strings come out double-quoted with quotes and newlines escaped, and null as NULL; a '?' inside
// quotes, backticks or brackets is left alone, '' stays inside its literal, and placeholders past
// the last value remain '?'.
TEST(ExpandSql, WritesValuesIntoPlaceholders) {
  struct Case {
    std::string_view sql;
    std::vector<SqlValue> values;
    std::string_view want;
  } cases[] = {
      {"SELECT ?", {std::string("a")}, R"(SELECT "a")"},
      {"VALUES (?,?,?)", {nullptr, std::int64_t{-42}, std::string("x\"y\n")}, R"(VALUES (NULL,-42,"x\"y\n"))"},
      {"WHERE a = '?' AND `b?` = ? AND \"c?\" = ? AND [d?] = ?",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}},
       "WHERE a = '?' AND `b?` = 1 AND \"c?\" = 2 AND [d?] = 3"},
      {"WHERE a = 'it''s' AND b = ?", {std::string("v")}, R"(WHERE a = 'it''s' AND b = "v")"},
      {"WHERE a = ? AND b = ?", {std::string("only")}, R"(WHERE a = "only" AND b = ?)"},
      {"BEGIN IMMEDIATE", {}, "BEGIN IMMEDIATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(expandSql(c.sql, c.values), c.want);
  }
}

}  // namespace
}  // namespace kolv::database
