/*
 * Runs the read-only queries against a store. The metadata row and the chunk list each use a
 * statement compiled for that call and finalized on return. Each chunk's blobs go through the
 * connection's cached statement, under the connection's mutex. Every value is type-checked
 * strictly, with no SQLite conversion, and a mismatch becomes an invalid-input failure naming the
 * column, the type found and the type expected. read_chunk decodes the blobs before its cached
 * statement is reset, and begin and commit bracket ReadSession's deferred read transaction.
 */
#include "store/reads.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "store/decode.hpp"

namespace morva::store {
namespace {

// COALESCE turns NULL chunk counts into 0, so a matrix without chunk tables still reads; n_rows,
// n_cols and dtype get no default, and a NULL in them fails the type check.
constexpr const char* kMetaSql =
    "SELECT n_rows, n_cols, dtype, COALESCE(n_chunks, 0), COALESCE(has_csc, 0) FROM matrix_meta "
    "WHERE matrix_name = ?1";
constexpr const char* kRowListSql =
    "SELECT chunk_idx, row_start, row_end, n_nonzero FROM matrix_chunks WHERE matrix_name = ?1 "
    "ORDER BY chunk_idx";
constexpr const char* kColumnListSql =
    "SELECT chunk_idx, col_start, col_end, n_nonzero FROM matrix_csc_chunks WHERE matrix_name = "
    "?1 ORDER BY chunk_idx";
const std::string kRowBlobSql =
    "SELECT data_blob, indices_blob, indptr_blob, compression FROM matrix_chunks WHERE "
    "matrix_name = ?1 AND chunk_idx = ?2";
const std::string kColumnBlobSql =
    "SELECT data_blob, indices_blob, indptr_blob, compression FROM matrix_csc_chunks WHERE "
    "matrix_name = ?1 AND chunk_idx = ?2";
// The failure text when the statement finishes without a row: no metadata row has the name, or no
// blob row has the chunk index.
constexpr const char* kNoRows = "Query returned no rows";

// Any code other than the four value types, SQLITE_NULL included, reads as NULL.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// E.g. wrong_type("n_rows", SQLITE_NULL, "an integer") gives "n_rows is NULL, expected an
// integer".
std::string wrong_type(const char* column, int found, const char* expected) {
  return std::string(column) + " is " + type_name(found) + ", expected " + expected;
}

// A statement compiled for one use (the metadata and chunk-list statements are not cached).
Statement prepare_once(Connection& connection, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // Finalizing a null pointer is a no-op, so this covers whatever raw holds; the empty Statement
  // sends the caller to the connection's error text.
  if (sqlite3_prepare_v2(connection.handle(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

int bind_name(sqlite3_stmt* statement, std::string_view name) {
  // Bound by length, so the view needs no terminating NUL; with SQLITE_STATIC SQLite keeps the
  // pointer, not a copy, so the name must outlive the statement's use.
  return sqlite3_bind_text64(statement, 1, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Column `index` as a 64-bit integer; false when it holds any other type (NULL included).
bool integer_column(sqlite3_stmt* statement, int index, std::int64_t& value) {
  if (sqlite3_column_type(statement, index) != SQLITE_INTEGER) return false;
  value = sqlite3_column_int64(statement, index);
  return true;
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count());
}

}  // namespace

const char* chunk_kind(ChunkTable table) { return table == ChunkTable::kRows ? "row" : "column"; }

Result<Done> check_matrix_sizes(std::string_view matrix_name, std::int64_t n_rows,
                                std::int64_t n_cols) {
  // n_rows is checked before n_cols, so when both are negative only n_rows is named; 0 passes.
  for (const auto& [field, value] : {std::pair{"n_rows", n_rows}, std::pair{"n_cols", n_cols}}) {
    if (value < 0) {
      return Failure::invalid_input("matrix " + std::string(matrix_name) + ": " + field + " is " +
                                    std::to_string(value) + ", expected 0 or more");
    }
  }
  return Done{};
}

Result<MatrixMeta> read_matrix_meta(Connection& connection, std::string_view matrix_name) {
  const auto fail = [&](const std::string& text) {
    return Failure::invalid_input("matrix " + std::string(matrix_name) + ": " + text);
  };
  const Statement statement = prepare_once(connection, kMetaSql);
  if (!statement) return fail(connection.error_text());
  sqlite3_stmt* st = statement.get();
  if (bind_name(st, matrix_name) != SQLITE_OK) return fail(connection.error_text());
  const int rc = sqlite3_step(st);
  // SQLITE_DONE on the first step means no matrix_meta row has this name.
  if (rc == SQLITE_DONE) return fail(kNoRows);
  if (rc != SQLITE_ROW) return fail(connection.error_text());

  static constexpr const char* kNames[] = {"n_rows", "n_cols", "dtype", "n_chunks", "has_csc"};
  MatrixMeta meta{};
  // dtype (index 2) has no integer slot and is skipped here, then checked as text on its own; the
  // first column of the wrong type ends the read.
  std::int64_t* integers[] = {&meta.n_rows, &meta.n_cols, nullptr, &meta.n_chunks, &meta.has_csc};
  for (int i = 0; i < 5; ++i) {
    if (i == 2) continue;
    if (!integer_column(st, i, *integers[i])) {
      return fail(wrong_type(kNames[i], sqlite3_column_type(st, i), "an integer"));
    }
  }
  if (sqlite3_column_type(st, 2) != SQLITE_TEXT) {
    return fail(wrong_type(kNames[2], sqlite3_column_type(st, 2), "text"));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
  // The byte count is taken after sqlite3_column_text, so it measures the text form; the copy
  // outlives the statement, which is finalized on return.
  meta.dtype.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
  if (auto sizes = check_matrix_sizes(matrix_name, meta.n_rows, meta.n_cols); !sizes) {
    return sizes.failure();
  }
  return meta;
}

Result<std::vector<ChunkMeta>> read_chunk_list(Connection& connection, std::string_view matrix_name,
                                               ChunkTable table) {
  const Statement statement =
      prepare_once(connection, table == ChunkTable::kRows ? kRowListSql : kColumnListSql);
  if (!statement) return Failure::invalid_input(connection.error_text());
  sqlite3_stmt* st = statement.get();
  if (bind_name(st, matrix_name) != SQLITE_OK) {
    return Failure::invalid_input(connection.error_text());
  }
  // These names follow the table, so a column-chunk error says col_start or col_end; unlike the
  // metadata read, these failures carry no matrix prefix.
  const char* const names[] = {"chunk_idx", table == ChunkTable::kRows ? "row_start" : "col_start",
                               table == ChunkTable::kRows ? "row_end" : "col_end", "n_nonzero"};
  std::vector<ChunkMeta> chunks;
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Failure::invalid_input(connection.error_text());
    ChunkMeta chunk{};
    std::int64_t* fields[] = {&chunk.chunk_idx, &chunk.start, &chunk.end, &chunk.n_nonzero};
    for (int i = 0; i < 4; ++i) {
      // ChunkMeta was value-initialized, so a skipped NULL n_nonzero stays 0; an n_nonzero of any
      // other non-integer type still fails.
      if (i == 3 && sqlite3_column_type(st, i) == SQLITE_NULL) continue;  // NULL reads as 0
      if (!integer_column(st, i, *fields[i])) {
        return Failure::invalid_input(
            wrong_type(names[i], sqlite3_column_type(st, i), "an integer"));
      }
    }
    chunks.push_back(chunk);
  }
  // A name with metadata but no rows in this table fails, so callers never receive an empty list.
  if (chunks.empty()) {
    return Failure::invalid_input("matrix " + std::string(matrix_name) + " has no " +
                                  chunk_kind(table) + " chunks");
  }
  return chunks;
}

Result<Chunk> read_chunk(Connection& connection, std::string_view matrix_name, ChunkTable table,
                         std::string_view dtype, const ChunkMeta& chunk, std::uint64_t* fetch_ns) {
  const auto fail = [&](const std::string& text) {
    return Failure::invalid_input("chunk " + std::to_string(chunk.chunk_idx) + ": " + text);
  };
  // Another thread may share this connection (ReadSession): the statement's step, its row and
  // the error text are read under the connection's mutex; the decoding below runs without it,
  // on the row's memory, which stays put until this statement is reset.
  std::optional<ConnectionLock> lock(std::in_place, connection.handle());
  sqlite3_stmt* cached =
      connection.cached(table == ChunkTable::kRows ? kRowBlobSql : kColumnBlobSql);
  if (cached == nullptr) return fail(connection.error_text());
  // On an early return `use`, declared after the lock, resets the statement before the lock is
  // released; on the normal path the lock is already gone when `use` resets.
  const StatementUse use(cached);
  sqlite3_stmt* st = use.get();
  if (bind_name(st, matrix_name) != SQLITE_OK ||
      sqlite3_bind_int64(st, 2, chunk.chunk_idx) != SQLITE_OK) {
    return fail(connection.error_text());
  }

  const auto started = std::chrono::steady_clock::now();
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return fail(kNoRows);
  if (rc != SQLITE_ROW) return fail(connection.error_text());

  static constexpr const char* kBlobNames[] = {"data_blob", "indices_blob", "indptr_blob"};
  Bytes blobs[3];
  for (int i = 0; i < 3; ++i) {
    const int type = sqlite3_column_type(st, i);
    if (type != SQLITE_BLOB) return fail(wrong_type(kBlobNames[i], type, "a blob"));
    // Pointer first, then size: SQLite's rule for reading a value without conversion.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
    // SQLite returns a null pointer for a zero-length blob; that becomes an empty Bytes.
    blobs[i] = data == nullptr ? Bytes{} : Bytes{data, size};
  }
  // Only NULL is refused; any other type is turned into text by sqlite3_column_text.
  if (sqlite3_column_type(st, 3) == SQLITE_NULL) {
    return fail(wrong_type("compression", SQLITE_NULL, "text"));
  }
  const auto* label_text = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
  if (label_text == nullptr) return fail(connection.error_text());  // out of memory converting
  const std::string_view label(label_text, static_cast<std::size_t>(sqlite3_column_bytes(st, 3)));
  // Other threads may use the connection from here on; this row stays valid because the statement
  // is reset only when `use` leaves scope, after decode_chunk.
  lock.reset();

  // Decoded while the row is current: the blobs are read in SQLite's row memory, not copied.
  Result<Chunk> decoded = decode_chunk(blobs[0], blobs[1], blobs[2], label, dtype, chunk.start);
  // Added, not assigned, so one counter can sum several chunks; it is added when decoding fails
  // too.
  if (fetch_ns != nullptr) *fetch_ns += elapsed_ns(started);
  return decoded;
}

Result<Done> begin(Connection& connection) {
  // A plain BEGIN is deferred, so no lock is taken until the first statement reads.
  if (sqlite3_exec(connection.handle(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failure::invalid_input(connection.error_text());
  }
  return Done{};
}

void commit(Connection& connection) {
  // A read-only transaction has nothing to lose if COMMIT fails.
  sqlite3_exec(connection.handle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace morva::store
