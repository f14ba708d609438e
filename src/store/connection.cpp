/*
 * Opens read-only SQLite connections to a store and keeps each connection's prepared statements.
 * Both public openers go through open_with, which refuses paths with a NUL byte, uses
 * store_file_of and not_a_store_file to refuse files that are not regular, opens either the path
 * itself or its immutable snapshot_uri, and then sets the busy timeout. store_file_of and
 * snapshot_uri are the two directions of the path/URI mapping. Connection::cached compiles each
 * SQL text once per connection and hands out the cached statement on every later call.
 */
#include "store/connection.hpp"

#include <sys/stat.h>

namespace morva::store {
namespace {

// The bytes snapshot_uri copies unchanged; '/' is among them, so path separators stay readable in
// the URI.
bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '/' || byte == '_' ||
         byte == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes that byte, so "my%20store" gives "my store". A '%'
// without two hex digits after it, such as "%zz" or a trailing "%2", is kept as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The reason `file` cannot be a store file, or empty when it can (or does not exist, which
// SQLite reports itself). SQLite opens the file and, unless immutable, its companions with a
// blocking open(), so a FIFO would stop the caller for good. (The file could still be swapped
// for a FIFO between this look and SQLite's open; that takes someone racing us on purpose.)
std::string not_a_store_file(const std::string& file, bool snapshot) {
  // An empty name comes from a URI that names no file, so there is nothing to stat.
  if (file.empty()) return "";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (snapshot && *suffix != '\0') break;  // an immutable open reads the main file only
    const std::string name = file + suffix;
    struct stat info{};
    if (::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return *suffix == '\0' ? std::string("not a regular file") : name + " is not a regular file";
    }
  }
  return "";
}

Result<Connection> open_with(const std::string& path, bool snapshot,
                             std::chrono::milliseconds busy_timeout, int flags) {
  // sqlite3_open_v2 reads a C string, so a NUL byte would silently cut the path short.
  if (path.find('\0') != std::string::npos) {
    return Failure::invalid_input("open " + path + ": the path holds a NUL byte");
  }
  if (const std::string refused = not_a_store_file(store_file_of(path, snapshot), snapshot);
      !refused.empty()) {
    return Failure::invalid_input("open " + path + ": " + refused);
  }
  const std::string target = snapshot ? snapshot_uri(path) : path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
  // The handle is wrapped before rc is checked, because SQLite can return a handle even when the
  // open fails; that handle then supplies the error text and is closed by the wrapper.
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

}  // namespace

std::string store_file_of(std::string_view path, bool snapshot) {
  if (snapshot || path.substr(0, 5) != "file:") return std::string(path);
  std::string_view rest = path.substr(5);
  if (rest.substr(0, 2) == "//") {  // an authority (empty or "localhost") before the path
    const std::size_t slash = rest.find('/', 2);
    if (slash == std::string_view::npos) return "";
    rest = rest.substr(slash);
  }
  const std::size_t end = rest.find_first_of("?#");
  const std::string file = percent_decoded(rest.substr(0, end));
  if (end != std::string_view::npos && rest[end] == '?') {
    // A leading '&' lets a query that starts with mode=memory match too: "?mode=memory" becomes
    // "&mode=memory" and gives "".
    std::string query(1, '&');
    query += rest.substr(end + 1, rest.find('#', end) - end - 1);
    if (query.find("&mode=memory") != std::string::npos) return "";
  }
  return file == ":memory:" ? "" : file;
}

std::string snapshot_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      uri += c;
    } else {
      uri += '%';
      // The high nibble is written first, then the low one: '%' (0x25) becomes "%25".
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
  // The length passed includes the terminating NUL, which lets SQLite skip copying the SQL text.
  if (sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()) + 1,
                         SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    // A failed compile caches nothing, so the next call with the same SQL tries to compile it
    // again.
    return nullptr;
  }
  Statement statement(raw);
  // The raw pointer is taken before the Statement moves into the map; the move leaves the pointer
  // unchanged.
  sqlite3_stmt* kept = statement.get();
  cache_.emplace(sql, std::move(statement));
  return kept;
}

Result<Connection> open_ro(const std::string& path, bool snapshot,
                           std::chrono::milliseconds busy_timeout) {
  return open_with(path, snapshot, busy_timeout, kOpenFlags);
}

Result<Connection> open_shared_ro(const std::string& path, bool snapshot,
                                  std::chrono::milliseconds busy_timeout) {
  return open_with(path, snapshot, busy_timeout, kSharedOpenFlags);
}

}  // namespace morva::store
