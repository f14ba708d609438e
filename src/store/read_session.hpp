// The store as one pass reads it: one committed version of the file, from the metadata row to
// the last blob, however many threads read it and whatever another process commits meanwhile.
#pragma once

#include <chrono>
#include <string>

#include "common/errors.hpp"
#include "store/connection.hpp"

namespace morva::store {

// Without `snapshot`, one connection (SQLite's serialized mode) holds one read transaction from
// open() until the session ends; every parallel job reads through a view of that connection
// (job_connection), so the chunk list and every blob come from the version current at the
// first read, and a writer's later commits are not seen. SQLite's own snapshot handles would let
// each job keep a connection of its own, but the system library is built without them.
// In rollback-journal mode the read transaction's shared lock keeps writers from committing
// until the session ends (they wait as SQLite's busy handler lets them); in WAL mode they
// commit freely.
//
// With `snapshot` the file is opened immutable (the caller promises that it does not change):
// no transaction is held, and each job opens a connection of its own.
class ReadSession {
 public:
  // Opens the store (open_ro / open_shared_ro, with their failures) and, without `snapshot`,
  // begins the read transaction; a failed "BEGIN" is SQLite's text alone.
  static Result<ReadSession> open(const std::string& path, bool snapshot,
                                  std::chrono::milliseconds busy_timeout = kBusyTimeout);

  ReadSession(ReadSession&&) noexcept = default;
  ReadSession& operator=(ReadSession&&) noexcept = delete;
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;
  // Ends the read transaction ("COMMIT"; its failure changes nothing) and closes.
  ~ReadSession();

  // The connection of the thread that opened the session (metadata and chunk list).
  Connection& connection() { return connection_; }

  // True when jobs read through the session's own connection and transaction.
  bool shared() const { return !snapshot_; }

  // A connection for one parallel job: a view of the session's connection with its own
  // statements, or (snapshot) a new immutable connection, whose open failure is returned.
  // Safe to call from several threads at once.
  Result<Connection> job_connection() const;

 private:
  ReadSession(std::string path, bool snapshot, std::chrono::milliseconds busy_timeout,
              Connection connection)
      : path_(std::move(path)),
        snapshot_(snapshot),
        busy_timeout_(busy_timeout),
        connection_(std::move(connection)) {}

  std::string path_;
  bool snapshot_;
  std::chrono::milliseconds busy_timeout_;
  Connection connection_;
  bool in_transaction_ = false;
};

}  // namespace morva::store
