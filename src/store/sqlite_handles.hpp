// Owners of SQLite handles: every connection and statement is closed or finalized exactly once.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace morva::store {

struct ConnectionCloser {
  // False for a view that shares another owner's connection (see Connection::share).
  bool owns = true;
  // close_v2: a statement still alive by mistake cannot keep the file open forever.
  void operator()(sqlite3* db) const noexcept {
    if (owns) sqlite3_close_v2(db);
  }
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Holds a connection's own mutex (a no-op for a connection opened without one), so that a
// statement step and the reading of its row or error text are not interleaved with another
// thread's use of the same connection.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(mutex_);
  }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }

 private:
  sqlite3_mutex* mutex_;
};

// Resets a statement (and clears its bindings) when it goes out of scope, so that a cached
// statement never keeps a read transaction open after its use.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace morva::store
