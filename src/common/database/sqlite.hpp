// Owners for SQLite's C handles. A connection is closed and a statement finalized on every way out
// of the code that made it, including a failed sqlite3_open_v2, which still hands back a handle.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace kolv::database {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using DbPtr = std::unique_ptr<sqlite3, SqliteCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Holds a connection's own mutex, so that a statement's result, error text, change count and new row
// id all belong to that statement even when other threads share the connection.
class DbLock {
 public:
  explicit DbLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  ~DbLock() { sqlite3_mutex_leave(mutex_); }

 private:
  sqlite3_mutex* mutex_;  // null without serialized mode; the calls above accept null
};

}  // namespace kolv::database
