// Read-only connections to a chunked matrix store (an SQLite file written by the tolvane store).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "store/sqlite_handles.hpp"

namespace morva::store {

// Busy or locked files are retried for this long before a statement fails.
inline constexpr std::chrono::milliseconds kBusyTimeout{120'000};

// SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: a connection is never handed to
// a second thread, so SQLite's per-connection mutex is off.
inline constexpr int kOpenFlags = 0x8041;

// SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX: a connection whose one read
// transaction several threads read through (see open_shared_ro).
inline constexpr int kSharedOpenFlags = 0x10041;

// "file:" + the path percent-encoded + "?immutable=1": every byte other than an ASCII letter,
// digit or one of "-._~/" becomes "%XX" (upper-case hex). "/data/my store.db" gives
// "file:/data/my%20store.db?immutable=1".
std::string snapshot_uri(std::string_view path);

// One read-only connection with its cache of prepared statements. Move-only; closing happens in
// the destructor (statements first, then the connection).
class Connection {
 public:
  explicit Connection(ConnectionHandle db) : db_(std::move(db)) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  sqlite3* handle() const { return db_.get(); }

  // A view of `owner`'s connection with a statement cache of its own, for another thread: the
  // view never closes the connection, and `owner` must outlive it. Only for a connection from
  // open_shared_ro, whose mutex serializes the threads' calls into SQLite.
  static Connection share(const Connection& owner) {
    return Connection(ConnectionHandle(owner.handle(), ConnectionCloser{false}));
  }

  // SQLite's text for the last failure on this connection.
  std::string error_text() const;

  // The statement for `sql`, compiled on first use (SQLITE_PREPARE_PERSISTENT) and kept for the
  // connection's life, so a worker compiles each blob statement at most once. Returns null and
  // leaves the failure in error_text() when it does not compile. Use it through StatementUse.
  sqlite3_stmt* cached(const std::string& sql);

 private:
  ConnectionHandle db_;
  std::map<std::string, Statement, std::less<>> cache_;  // destroyed before db_
};

// Opens `path` read-only. With `snapshot` the file is opened through snapshot_uri (immutable=1:
// no file locks, no change detection, the write-ahead log ignored; only correct once the writer
// has checkpointed it); otherwise the path is used as it stands (URI filenames are on, so a path
// starting with "file:" is read as a URI). Then sets the busy timeout (kBusyTimeout; tests pass a
// shorter one).
// Failures (invalid input): "open <path>: <text>" when the file cannot be opened, the path
// holds a NUL byte, or the file (or, unless `snapshot`, its -wal, -shm or -journal companion)
// exists but is not a regular file: opening a FIFO would block forever inside SQLite, so that is
// refused before SQLite sees the path. SQLite's text alone when the busy timeout cannot be set.
Result<Connection> open_ro(const std::string& path, bool snapshot,
                           std::chrono::milliseconds busy_timeout = kBusyTimeout);

// open_ro with SQLite's per-connection mutex on (kSharedOpenFlags), for a connection that
// several threads use through Connection::share views.
Result<Connection> open_shared_ro(const std::string& path, bool snapshot,
                                  std::chrono::milliseconds busy_timeout = kBusyTimeout);

// The file a store path names: the path itself, or for a path that SQLite reads as a URI
// ("file:...", when not in snapshot mode) its percent-decoded path part. Empty when the URI
// names no file of its own (an in-memory database, say).
std::string store_file_of(std::string_view path, bool snapshot);

}  // namespace morva::store
