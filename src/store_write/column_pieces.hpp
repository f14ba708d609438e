// The column side of a store write: the entries of a block of rows laid out by column chunk
// (the pieces a spill file keeps), and a column chunk put together again from its pieces. Pure
// C++, no Python.
//
// A piece holds the n entries of one column chunk (w columns) that one block of rows has,
// ordered by column and, within a column, by row, in one of two forms, whichever is smaller:
//  - listed: their rows (int32), their columns (int32), their values: n * (8 + itemsize) bytes;
//  - counted (when w < n): the entries of each of the chunk's columns (int32), then their rows
//    and their values: 4 * w + n * (4 + itemsize) bytes.
// Values are `itemsize` bytes each, copied as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace morva::store_write {

// Adds to counts[c] the number of entries of column c in `indices`. Returns the position of
// the first index outside [0, counts.size()) instead, having counted nothing.
std::optional<std::size_t> add_column_counts(std::span<const std::int32_t> indices,
                                             std::span<std::int64_t> counts);

// Bytes of a piece of n entries of a chunk of w columns, and whether it is counted.
inline bool piece_is_counted(std::size_t n, std::size_t w) { return w < n; }
inline std::size_t piece_bytes(std::size_t n, std::size_t w, std::size_t itemsize) {
  return piece_is_counted(n, w) ? 4 * w + n * (4 + itemsize) : n * (8 + itemsize);
}

// The pieces of a CSR block (rows ascending, columns ascending within each row) whose first
// row is `row_start`: the piece of chunk j (columns edges[j] .. edges[j + 1] - 1) follows the
// pieces of the chunks before it in `out`; piece_entries[j] is its entry count and
// piece_counted[j] 1 when it is counted. `values` holds itemsize bytes per entry. out and
// scratch (where the entries are grouped by chunk first) hold at least nnz * (8 + itemsize)
// bytes each. Sizes that disagree, offsets that are not a CSR's, a column outside the chunks
// give an error text.
std::optional<std::string> column_pieces(
    std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
    std::span<const std::uint8_t> values, std::size_t itemsize, std::int64_t row_start,
    std::span<const std::int64_t> edges, std::span<std::uint8_t> out,
    std::span<std::uint8_t> scratch, std::span<std::int64_t> piece_entries,
    std::span<std::int64_t> piece_counted);

// One column chunk (columns col_start .. col_start + width - 1) from its pieces, one after the
// other in `raw` as described by piece_entries and piece_counted, in the order of their
// blocks: indptr (width + 1 offsets from 0), and the rows and values of every column, the
// column's entries piece after piece. Sizes that disagree, or a column outside the chunk, give
// an error text.
std::optional<std::string> column_chunk(
    std::span<const std::uint8_t> raw, std::span<const std::int64_t> piece_entries,
    std::span<const std::int64_t> piece_counted, std::size_t itemsize, std::int64_t col_start,
    std::span<std::int64_t> indptr, std::span<std::int32_t> rows, std::span<std::uint8_t> values);

}  // namespace morva::store_write
