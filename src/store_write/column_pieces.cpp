#include "store_write/column_pieces.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

namespace morva::store_write {
namespace {

std::int32_t load_i32(const std::uint8_t* at) {
  std::int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void store_i32(std::uint8_t* at, std::int32_t value) { std::memcpy(at, &value, sizeof value); }

// Calls body with the value size as a constant where it is a usual one (0 otherwise), so that
// copying a value compiles to one move.
template <class Body>
void with_value_size(std::size_t itemsize, Body&& body) {
  switch (itemsize) {
    case 1:
      return body(std::integral_constant<std::size_t, 1>{});
    case 2:
      return body(std::integral_constant<std::size_t, 2>{});
    case 4:
      return body(std::integral_constant<std::size_t, 4>{});
    case 8:
      return body(std::integral_constant<std::size_t, 8>{});
    default:
      return body(std::integral_constant<std::size_t, 0>{});
  }
}

}  // namespace

std::optional<std::size_t> add_column_counts(std::span<const std::int32_t> indices,
                                             std::span<std::int64_t> counts) {
  const auto n_cols = static_cast<std::uint64_t>(counts.size());
  bool stray = false;
  for (std::int32_t column : indices) stray |= static_cast<std::uint32_t>(column) >= n_cols;
  if (stray) {
    for (std::size_t k = 0; k < indices.size(); ++k) {
      if (static_cast<std::uint32_t>(indices[k]) >= n_cols) return k;
    }
  }
  std::int64_t* out = counts.data();
  for (std::int32_t column : indices) ++out[column];
  return std::nullopt;
}

std::optional<std::string> column_pieces(
    std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
    std::span<const std::uint8_t> values, std::size_t itemsize, std::int64_t row_start,
    std::span<const std::int64_t> edges, std::span<std::uint8_t> out,
    std::span<std::uint8_t> scratch, std::span<std::int64_t> piece_entries) {
  const std::size_t nnz = indices.size();
  if (indptr.empty() || edges.empty() || itemsize == 0) return "empty offsets or chunk edges";
  if (piece_entries.size() != edges.size() - 1) return "one piece count per chunk expected";
  if (values.size() != nnz * itemsize) return "values and indices disagree";
  const std::size_t entry_bytes = 8 + itemsize;
  if (out.size() < nnz * entry_bytes || scratch.size() < nnz * entry_bytes) {
    return "the output or the scratch does not hold every entry";
  }
  if (indptr.front() != 0 || indptr.back() != static_cast<std::int64_t>(nnz)) {
    return "row offsets do not span the entries";
  }
  const std::size_t n_rows = indptr.size() - 1;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (indptr[r] > indptr[r + 1]) return "row offsets fall";
  }
  if (row_start < 0 || row_start + static_cast<std::int64_t>(n_rows) > INT32_MAX) {
    return "rows beyond int32";
  }
  if (edges.front() != 0) return "chunk edges do not start at column 0";
  for (std::size_t j = 0; j + 1 < edges.size(); ++j) {
    if (edges[j] > edges[j + 1]) return "chunk edges fall";
  }
  const auto n_cols = static_cast<std::size_t>(edges.back());
  if (n_cols > static_cast<std::size_t>(INT32_MAX)) return "columns beyond int32";
  const std::size_t n_chunks = edges.size() - 1;

  // Where each column's entries go in CSC order; the chunk pieces are consecutive column
  // ranges of it, so a piece's entries start at the CSC position of its first column.
  std::vector<std::int64_t> next(n_cols + 1, 0);
  if (add_column_counts(indices, std::span<std::int64_t>(next.data() + 1, n_cols))) {
    return "a column index outside the matrix";
  }
  for (std::size_t c = 0; c < n_cols; ++c) next[c + 1] += next[c];
  std::vector<std::uint32_t> chunk_of(n_cols);
  std::vector<std::size_t> first(n_chunks + 1);
  for (std::size_t j = 0; j < n_chunks; ++j) {
    for (auto c = static_cast<std::size_t>(edges[j]); c < static_cast<std::size_t>(edges[j + 1]);
         ++c) {
      chunk_of[c] = static_cast<std::uint32_t>(j);
    }
    first[j] = static_cast<std::size_t>(next[edges[j]]);
    piece_entries[j] = next[edges[j + 1]] - next[edges[j]];
  }
  first[n_chunks] = nnz;

  // Two counting passes, each writing to few places at a time: first the entries go to their
  // chunk in row order (rows, columns and values in three arrays of the scratch), then each
  // chunk's entries go to their column within the chunk's piece. A row's columns ascend, so
  // both passes keep rows ascending within every column.
  with_value_size(itemsize, [&](auto fixed) {
    constexpr std::size_t kFixed = decltype(fixed)::value;
    const std::size_t size = kFixed != 0 ? kFixed : itemsize;
    auto* scratch_rows = reinterpret_cast<std::int32_t*>(scratch.data());
    std::int32_t* scratch_columns = scratch_rows + nnz;
    std::uint8_t* scratch_values = scratch.data() + 8 * nnz;
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    const std::uint8_t* value = values.data();
    for (std::size_t r = 0; r < n_rows; ++r) {
      const auto row = static_cast<std::int32_t>(row_start + static_cast<std::int64_t>(r));
      const auto end = static_cast<std::size_t>(indptr[r + 1]);
      for (auto k = static_cast<std::size_t>(indptr[r]); k < end; ++k) {
        const std::int32_t c = indices[k];
        const std::size_t at = fill[chunk_of[static_cast<std::size_t>(c)]]++;
        scratch_rows[at] = row;
        scratch_columns[at] = c;
        std::memcpy(scratch_values + at * size, value + k * size, size);
      }
    }
    std::vector<std::size_t> column_fill;
    for (std::size_t j = 0; j < n_chunks; ++j) {
      const std::size_t n = first[j + 1] - first[j];
      if (n == 0) continue;
      const auto lo = static_cast<std::size_t>(edges[j]);
      const auto hi = static_cast<std::size_t>(edges[j + 1]);
      std::uint8_t* piece = out.data() + first[j] * entry_bytes;
      std::uint8_t* piece_rows = piece;
      std::uint8_t* piece_columns = piece + 4 * n;
      std::uint8_t* piece_values = piece + 8 * n;
      column_fill.resize(hi - lo);
      for (std::size_t c = lo; c < hi; ++c) {
        const std::size_t before = static_cast<std::size_t>(next[c]) - first[j];
        column_fill[c - lo] = before;
        const auto count = static_cast<std::size_t>(next[c + 1] - next[c]);
        for (std::size_t k = 0; k < count; ++k) {
          store_i32(piece_columns + 4 * (before + k), static_cast<std::int32_t>(c));
        }
      }
      for (std::size_t k = first[j]; k < first[j + 1]; ++k) {
        const std::size_t at = column_fill[static_cast<std::size_t>(scratch_columns[k]) - lo]++;
        store_i32(piece_rows + 4 * at, scratch_rows[k]);
        std::memcpy(piece_values + at * size, scratch_values + k * size, size);
      }
    }
  });
  return std::nullopt;
}

std::optional<std::string> column_chunk(std::span<const std::uint8_t> raw,
                                        std::span<const std::int64_t> piece_entries,
                                        std::size_t itemsize, std::int64_t col_start,
                                        std::span<std::int64_t> indptr,
                                        std::span<std::int32_t> rows,
                                        std::span<std::uint8_t> values) {
  if (indptr.empty() || itemsize == 0) return "empty offsets";
  const std::size_t width = indptr.size() - 1;
  const std::size_t entry_bytes = 8 + itemsize;
  std::size_t total = 0;
  for (std::int64_t n : piece_entries) {
    if (n < 0) return "a negative piece size";
    total += static_cast<std::size_t>(n);
  }
  if (raw.size() != total * entry_bytes) return "the pieces do not fill the spilled bytes";
  if (rows.size() != total || values.size() != total * itemsize) {
    return "the outputs do not hold every entry";
  }
  // Entries per column over every piece, checking each column on the way.
  std::vector<std::int64_t> next(width + 1, 0);
  std::size_t at = 0;
  for (std::int64_t entries : piece_entries) {
    const auto n = static_cast<std::size_t>(entries);
    const std::uint8_t* columns = raw.data() + at + 4 * n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t c = static_cast<std::int64_t>(load_i32(columns + 4 * k)) - col_start;
      if (c < 0 || static_cast<std::uint64_t>(c) >= width) return "a column outside the chunk";
      ++next[static_cast<std::size_t>(c) + 1];
    }
    at += n * entry_bytes;
  }
  for (std::size_t c = 0; c < width; ++c) next[c + 1] += next[c];
  std::copy(next.begin(), next.end(), indptr.begin());
  // Pieces in block order, each by column with ascending rows: placing them one after the
  // other at each column's next free slot leaves every column's rows ascending.
  {
    std::size_t offset = 0;
    for (std::int64_t entries : piece_entries) {
      const auto n = static_cast<std::size_t>(entries);
      const std::uint8_t* piece_rows = raw.data() + offset;
      const std::uint8_t* piece_columns = piece_rows + 4 * n;
      const std::uint8_t* piece_values = piece_rows + 8 * n;
      std::size_t k = 0;
      while (k < n) {  // one run of a column at a time
        const std::int32_t column = load_i32(piece_columns + 4 * k);
        std::size_t end = k + 1;
        while (end < n && load_i32(piece_columns + 4 * end) == column) ++end;
        auto& slot = next[static_cast<std::size_t>(column - col_start)];
        const auto place = static_cast<std::size_t>(slot);
        std::memcpy(rows.data() + place, piece_rows + 4 * k, 4 * (end - k));
        std::memcpy(values.data() + place * itemsize, piece_values + itemsize * k,
                    itemsize * (end - k));
        slot += static_cast<std::int64_t>(end - k);
        k = end;
      }
      offset += n * entry_bytes;
    }
  }
  return std::nullopt;
}

}  // namespace morva::store_write
