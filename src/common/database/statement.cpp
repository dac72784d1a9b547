/*
 * Runs one statement on a connection and reports it, with its values written into the SQL, when it
 * fails or runs slowly. runStatement holds the connection's mutex only while execute prepares,
 * binds and steps the statement, so the change count and last row id read at the end are that
 * statement's. The empty-result check, the timing and the report come after the lock is released.
 * The SQL that runs is always bound through placeholders; expandSql builds only the logged text.
 */
#include "common/database/statement.hpp"

#include <chrono>
#include <optional>

#include <fmt/core.h>

#include "common/database/sqlLog.hpp"
#include "common/database/sqlite.hpp"
#include "common/global/interrupt.hpp"
#include "common/utils/quote.hpp"

namespace kolv::database {

// A "?" inside '…', "…", `…` or […] is copied unchanged, as is any "?" beyond the last value:
// "name = ? AND x = '?'" with the value a gives name = "a" AND x = '?'.
std::string expandSql(std::string_view sql, std::span<const SqlValue> values) {
  std::string out;
  out.reserve(sql.size());
  std::size_t next = 0;
  char quoteChar = 0;  // the closing character of the quoted text we are in, or 0
  for (const char c : sql) {
    if (quoteChar != 0) {
      if (c == quoteChar) quoteChar = 0;  // a doubled quote closes and reopens: same result
      out += c;
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
      case '`': quoteChar = c; break;
      case '[': quoteChar = ']'; break;
      default: break;
    }
    // An opening quote also reaches this point and is copied here, after the switch has set
    // quoteChar.
    if (c != '?' || next >= values.size()) {
      out += c;
      continue;
    }
    const SqlValue& value = values[next++];
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out += "NULL";
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out += fmt::format("{}", *number);
    } else {
      out += utils::quote(std::get<std::string>(value));
    }
  }
  return out;
}

namespace {

Status bindAll(sqlite3* db, sqlite3_stmt* stmt, std::span<const SqlValue> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] binds to the first "?".
    const int index = static_cast<int>(i) + 1;
    const SqlValue& value = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt, index, *number);
    } else {
      const std::string& text = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text does not depend on the
      // caller's string living on.
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(Error(sqlite3_errmsg(db)));
  }
  return {};
}

// Prepares, binds and steps the statement to its end; `outcome` holds what was counted so far.
Status execute(sqlite3* db, std::string_view sql, std::span<const SqlValue> values, const RowReader& onRow,
               StatementOutcome& outcome) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return fail(Error(sqlite3_errmsg(db)));
  }
  const StmtPtr stmt(raw);
  // prepare_v2 succeeds with a null statement when the SQL holds only whitespace or comments; that
  // case becomes an error here.
  if (stmt == nullptr) return failf("empty statement");
  TRY(bindAll(db, stmt.get(), values));

  // A statement without result columns (INSERT, UPDATE, DELETE) counts changed rows instead: total
  // changes of 7 before and 10 after give 3.
  const bool returnsRows = sqlite3_column_count(stmt.get()) > 0;
  const std::int64_t changesBefore = sqlite3_total_changes64(db);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    // When a signal caused the interrupt, CheckInterrupted returns its own error; otherwise the
    // generic error below is returned.
    if (rc == SQLITE_INTERRUPT) TRY(global::CheckInterrupted());  // stopped by a termination signal
    if (rc != SQLITE_ROW) return fail(Error(sqlite3_errmsg(db)));
    ++outcome.rows;
    // onRow sees the statement positioned on the current row; its error ends the run, and StmtPtr
    // finalizes the statement.
    if (onRow) TRY(onRow(stmt.get()));
  }
  if (!returnsRows) outcome.rows = sqlite3_total_changes64(db) - changesBefore;
  outcome.lastInsertId = sqlite3_last_insert_rowid(db);
  return {};
}

}  // namespace

Result<StatementOutcome> runStatement(sqlite3* db, std::string_view sql, std::span<const SqlValue> values,
                                      const RowReader& onRow, const std::source_location& where, EmptyResult empty) {
  const auto start = std::chrono::steady_clock::now();
  StatementOutcome outcome;
  Status status;
  {
    // The lock is scoped to execution alone, so building and writing the log never holds up other
    // threads using this connection.
    const DbLock lock(db);
    status = execute(db, sql, values, onRow, outcome);
  }
  // Only a successful run is turned into "record not found", so a real error is never hidden
  // behind it.
  if (status && empty == EmptyResult::IsRecordNotFound && outcome.rows == 0) {
    status = fail(Error("record not found", ErrorKind::RecordNotFound));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  if (!status || elapsed > kSlowStatement) {
    // Kept in a local because StatementReport holds only views; the text must outlive the
    // reportStatement call.
    const std::string expanded = expandSql(sql, values);
    reportStatement(where, StatementReport{
                               .error = status ? std::string_view() : std::string_view(status.error().message()),
                               .elapsedMs = std::chrono::duration<double, std::milli>(elapsed).count(),
                               .rows = outcome.rows,
                               .sql = expanded,
                           });
  }
  if (!status) return fail(std::move(status).error());
  return outcome;
}

}  // namespace kolv::database
