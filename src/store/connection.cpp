#include "store/connection.hpp"

namespace morva::store {
namespace {

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '/' || byte == '_' ||
         byte == '~';
}

}  // namespace

std::string snapshot_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0x0F];
    }
  }
  uri += "?immutable=1";
  return uri;
}

std::string Connection::error_text() const { return sqlite3_errmsg(db_.get()); }

sqlite3_stmt* Connection::cached(const std::string& sql) {
  if (const auto found = cache_.find(sql); found != cache_.end()) return found->second.get();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()) + 1,
                         SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  Statement statement(raw);
  sqlite3_stmt* kept = statement.get();
  cache_.emplace(sql, std::move(statement));
  return kept;
}

Result<Connection> open_ro(const std::string& path, bool snapshot,
                           std::chrono::milliseconds busy_timeout) {
  if (path.find('\0') != std::string::npos) {
    return Failure::invalid_input("open " + path + ": the path holds a NUL byte");
  }
  const std::string target = snapshot ? snapshot_uri(path) : path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(target.c_str(), &raw, kOpenFlags, nullptr);
  ConnectionHandle db(raw);
  if (rc != SQLITE_OK) {
    const std::string text = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return Failure::invalid_input("open " + path + ": " + text);
  }
  if (sqlite3_busy_timeout(db.get(), static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
    return Failure::invalid_input(sqlite3_errmsg(db.get()));
  }
  return Connection(std::move(db));
}

}  // namespace morva::store
