// The statements the module runs against a store: metadata, chunk list, chunk blobs, and the
// read transaction around a worker's group of chunk reads. Nothing is ever written.
//
// Every failure here is an invalid-input failure (ValueError at the boundary) with the texts
// below; decoding failures keep the decoder's own form (see decode.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "store/chunk.hpp"
#include "store/connection.hpp"

namespace morva::store {

// Which chunk table: row chunks (matrix_chunks, CSR pieces) or column chunks
// (matrix_csc_chunks, CSC pieces).
enum class ChunkTable { kRows, kColumns };

// "row" or "column", as in the no-chunks message.
const char* chunk_kind(ChunkTable table);

// One matrix_meta row as read by the metadata statement.
struct MatrixMeta {
  std::int64_t n_rows;
  std::int64_t n_cols;
  std::string dtype;
  std::int64_t n_chunks;  // NULL read as 0
  std::int64_t has_csc;   // NULL read as 0

  bool has_row_chunks() const { return n_chunks > 0; }
  bool has_column_chunks() const { return has_csc != 0; }
};

// The matrix's sizes as counts: "matrix <name>: n_rows is -1, expected 0 or more" (or n_cols)
// when one is negative, as a store's metadata row or a chunk source's meta() may say.
Result<Done> check_matrix_sizes(std::string_view matrix_name, std::int64_t n_rows,
                                std::int64_t n_cols);

// "SELECT n_rows, n_cols, dtype, COALESCE(n_chunks, 0), COALESCE(has_csc, 0) FROM matrix_meta
// WHERE matrix_name = ?1", prepared for this use only. Failure: "matrix <name>: <text>" when the
// statement fails, no row has the name, a value has the wrong type (NULL n_rows, say), or a
// size is negative (check_matrix_sizes).
Result<MatrixMeta> read_matrix_meta(Connection& connection, std::string_view matrix_name);

// The chunk list of one table in ascending chunk_idx ("SELECT chunk_idx, row_start, row_end,
// n_nonzero FROM matrix_chunks WHERE matrix_name = ?1 ORDER BY chunk_idx", or the column form),
// prepared for this use only; n_nonzero NULL reads as 0. Failures: the error text alone when the
// statement fails or chunk_idx, start or end is NULL (or not an integer); "matrix <name> has no
// row chunks" / "... column chunks" when the list is empty.
Result<std::vector<ChunkMeta>> read_chunk_list(Connection& connection, std::string_view matrix_name,
                                               ChunkTable table);

// Reads and decodes one chunk: "SELECT data_blob, indices_blob, indptr_blob, compression FROM
// matrix_chunks WHERE matrix_name = ?1 AND chunk_idx = ?2" (or the column form) through the
// connection's statement cache; the three blobs are decoded in place, from the row's memory,
// while the row is current (decode_chunk with `dtype` and chunk.start).
// Failures: "chunk <chunk_idx>: <text>" when the statement fails, the row is missing ("Query
// returned no rows"), a blob column is NULL or not a BLOB, or compression is NULL; the decoder's
// unsupported-dtype text unprefixed. Corrupt blobs throw InternalFailure.
// When `fetch_ns` is given, the nanoseconds spent running the statement and reading the row,
// decoding included, are added to it (the caller times the whole read itself).
Result<Chunk> read_chunk(Connection& connection, std::string_view matrix_name, ChunkTable table,
                         std::string_view dtype, const ChunkMeta& chunk,
                         std::uint64_t* fetch_ns = nullptr);

// "BEGIN" as a plain statement; failure: SQLite's text alone.
Result<Done> begin(Connection& connection);

// "COMMIT" as a plain statement; a failure is ignored (the transaction only ever read).
void commit(Connection& connection);

}  // namespace morva::store
