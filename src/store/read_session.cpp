#include "store/read_session.hpp"

#include <utility>

#include "store/reads.hpp"

namespace morva::store {

Result<ReadSession> ReadSession::open(const std::string& path, bool snapshot,
                                      std::chrono::milliseconds busy_timeout) {
  Result<Connection> opened =
      snapshot ? open_ro(path, true, busy_timeout) : open_shared_ro(path, false, busy_timeout);
  if (!opened) return opened.failure();
  ReadSession session(path, snapshot, busy_timeout, std::move(opened).value());
  if (!snapshot) {
    // Deferred: the read lock, and with it the version, is taken by the first statement that
    // reads the file (the metadata row).
    if (Result<Done> begun = begin(session.connection_); !begun) return begun.failure();
    session.in_transaction_ = true;
  }
  return session;
}

ReadSession::~ReadSession() {
  if (in_transaction_ && connection_.handle() != nullptr) commit(connection_);
}

Result<Connection> ReadSession::job_connection() const {
  if (snapshot_) return open_ro(path_, true, busy_timeout_);
  return Connection::share(connection_);
}

}  // namespace morva::store
