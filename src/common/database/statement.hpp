// Runs one SQL statement on an index connection: binds its values, hands each result row to the
// caller and reports the statement on the index's log when it fails or is slow.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/global/error.hpp"

namespace kolv::database {

// A value for one "?" placeholder.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Returns `sql` with each "?" outside quoted text and identifiers replaced by its value as the log shows
// it: NULL, a decimal integer, or the text in double quotes with escapes.
std::string expandSql(std::string_view sql, std::span<const SqlValue> values);

struct StatementOutcome {
  std::int64_t rows = 0;          // rows read, or rows changed by a statement that returns none
  std::int64_t lastInsertId = 0;  // the connection's last inserted row id once the statement is done
};

// Reads the current result row; an error stops the statement.
using RowReader = std::function<Status(sqlite3_stmt*)>;

enum class EmptyResult { Allowed, IsRecordNotFound };

// Runs `sql` with `values` bound in order, calling `onRow` (if set) for each row. With
// EmptyResult::IsRecordNotFound, a statement that yields no row fails with "record not found".
// Failures and slow runs are reported as made at `where`.
Result<StatementOutcome> runStatement(sqlite3* db, std::string_view sql, std::span<const SqlValue> values,
                                      const RowReader& onRow, const std::source_location& where,
                                      EmptyResult empty = EmptyResult::Allowed);

}  // namespace kolv::database
