// The column side of a store write: the entries of a block of rows laid out by column chunk
// (the pieces a spill file keeps), and a column chunk put together again from its pieces. Pure
// C++, no Python.
//
// A piece holds n entries of one column chunk taken from one block of rows, ordered by column
// and, within a column, by row: first their rows (int32), then their columns (int32), then their
// values (`itemsize` bytes each, copied as they are). So a piece takes n * (8 + itemsize) bytes.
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

// The pieces of a CSR block (rows ascending, columns ascending within each row) whose first
// row is `row_start`: the piece of chunk j (columns edges[j] .. edges[j + 1] - 1) follows the
// pieces of the chunks before it in `out`, and piece_entries[j] is its entry count.
// `values` holds itemsize bytes per entry. The sizes must agree: out and scratch (where the
// entries are grouped by chunk first) hold at least nnz * (8 + itemsize) bytes each, and
// piece_entries one count per chunk; an error text otherwise (nothing written
// then), and also for a column index outside the chunks or offsets that are not a CSR's.
std::optional<std::string> column_pieces(
    std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
    std::span<const std::uint8_t> values, std::size_t itemsize, std::int64_t row_start,
    std::span<const std::int64_t> edges, std::span<std::uint8_t> out,
    std::span<std::uint8_t> scratch, std::span<std::int64_t> piece_entries);

// One column chunk (columns col_start .. col_start + width - 1) from its pieces, one after the
// other in `raw` with piece_entries[p] entries each, in the order of their blocks: indptr
// (width + 1 offsets from 0), and the rows and values of every column, the column's entries
// piece after piece. Sizes that disagree, or a column outside the chunk, give an error text.
std::optional<std::string> column_chunk(std::span<const std::uint8_t> raw,
                                        std::span<const std::int64_t> piece_entries,
                                        std::size_t itemsize, std::int64_t col_start,
                                        std::span<std::int64_t> indptr,
                                        std::span<std::int32_t> rows,
                                        std::span<std::uint8_t> values);

}  // namespace morva::store_write
