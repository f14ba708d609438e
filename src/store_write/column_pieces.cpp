/*
 * Splits a block of CSR rows into column chunks and reassembles each chunk as CSC. column_pieces
 * checks a block's offsets, columns and chunk edges. It then writes into out one piece per
 * non-empty chunk, that chunk's entries grouped by column with rows ascending, and reports each
 * piece's entry count and form. column_chunk takes one chunk's pieces laid end to end in block
 * order, checks them against those reports, and merges them into CSC offsets, rows and values.
 * add_column_counts tallies entries per column, changing no count when any column is out of range.
 */
#include "store_write/column_pieces.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

namespace morva::store_write {
namespace {

// Pieces are packed back to back with values of any size, so an int32 field can sit at any byte
// offset; memcpy reads and writes it there.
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
  // E.g. itemsize 4 passes integral_constant<size_t, 4>, so each value's memcpy has a constant
  // size; itemsize 3 or 16 passes 0, and the runtime size is used.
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
  // Cast to unsigned, a negative column becomes huge, so one compare catches both ends: with 3
  // columns, -1 fails just as 5 does.
  for (std::int32_t column : indices) stray |= static_cast<std::uint32_t>(column) >= n_cols;
  if (stray) {
    // Reached only for bad input; returns the first offending position, e.g. 1 for indices {0, 5,
    // 2} with 3 columns.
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
    std::span<std::uint8_t> scratch, std::span<std::int64_t> piece_entries,
    std::span<std::int64_t> piece_counted) {
  const std::size_t nnz = indices.size();
  if (indptr.empty() || edges.empty() || itemsize == 0) return "empty offsets or chunk edges";
  // edges holds n + 1 boundaries for n chunks, so a single edge means no chunks.
  const std::size_t n_chunks = edges.size() - 1;
  if (piece_entries.size() != n_chunks || piece_counted.size() != n_chunks) {
    return "one piece count per chunk expected";
  }
  if (values.size() != nnz * itemsize) return "values and indices disagree";
  // An uncounted piece spends a row, a column and a value per entry, and the scratch lays out the
  // same three arrays, hence nnz * (8 + itemsize) for both.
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
  // Global rows are stored as int32 (row_start + r), so e.g. row_start INT32_MAX - 1 with 3 rows
  // is refused.
  if (row_start < 0 || row_start + static_cast<std::int64_t>(n_rows) > INT32_MAX) {
    return "rows beyond int32";
  }
  if (edges.front() != 0) return "chunk edges do not start at column 0";
  for (std::size_t j = 0; j < n_chunks; ++j) {
    if (edges[j] > edges[j + 1]) return "chunk edges fall";
  }
  const auto n_cols = static_cast<std::size_t>(edges.back());
  if (n_cols > static_cast<std::size_t>(INT32_MAX)) return "columns beyond int32";
  // Maps each column to its chunk: with edges {0, 2, 5}, columns 0 and 1 map to 0 and columns 2 to
  // 4 map to 1; a zero-width chunk gets no columns.
  std::vector<std::uint32_t> chunk_of(n_cols);
  for (std::size_t j = 0; j < n_chunks; ++j) {
    std::fill(chunk_of.begin() + edges[j], chunk_of.begin() + edges[j + 1],
              static_cast<std::uint32_t>(j));
  }

  // A chunk's piece: its entries counted per column (count(fn) calls fn(column) once per
  // entry), then placed in row order (place(fn) calls fn(row, column, value) per entry), each
  // at its column's next slot, so that rows ascend within every column.
  std::vector<std::size_t> column_fill;
  std::uint8_t* piece = out.data();
  auto emit = [&](std::size_t j, auto&& count, auto&& place) {
    const auto lo = static_cast<std::size_t>(edges[j]);
    const std::size_t w = static_cast<std::size_t>(edges[j + 1]) - lo;
    // Column c is counted in column_fill[c - lo + 1], so the running sum below makes it c's first
    // slot. E.g. lo 10, w 3, entries in 10, 12, 10 give {0, 2, 0, 1}, then {0, 2, 2, 3}.
    column_fill.assign(w + 1, 0);
    std::size_t n = 0;
    count([&](std::size_t c) {
      ++column_fill[c - lo + 1];
      ++n;
    });
    piece_entries[j] = static_cast<std::int64_t>(n);
    piece_counted[j] = 0;
    // An empty chunk writes no bytes, is marked uncounted and leaves piece where it was.
    if (n == 0) return;
    const bool counted = piece_is_counted(n, w);
    piece_counted[j] = counted ? 1 : 0;
    std::uint8_t* piece_rows;
    // Counted form: w int32 counts, then n rows, then n values.
    if (counted) {
      for (std::size_t c = 0; c < w; ++c) {
        store_i32(piece + 4 * c, static_cast<std::int32_t>(column_fill[c + 1]));
      }
      piece_rows = piece + 4 * w;
    } else {
      // Uncounted form: n rows, then n absolute columns in column order, then n values; equal
      // columns sit together, which column_chunk's run reading relies on.
      piece_rows = piece;
      std::uint8_t* piece_columns = piece + 4 * n;
      std::size_t at = 0;
      for (std::size_t c = 0; c < w; ++c) {
        for (std::size_t k = 0; k < column_fill[c + 1]; ++k, ++at) {
          store_i32(piece_columns + 4 * at, static_cast<std::int32_t>(lo + c));
        }
      }
    }
    std::uint8_t* piece_values = piece_rows + (counted ? 4 : 8) * n;
    for (std::size_t c = 0; c < w; ++c) column_fill[c + 1] += column_fill[c];
    place([&](std::int32_t row, std::size_t c, const std::uint8_t* value, std::size_t size) {
      const std::size_t at = column_fill[c - lo]++;
      store_i32(piece_rows + 4 * at, row);
      std::memcpy(piece_values + at * size, value, size);
    });
    piece += piece_bytes(n, w, itemsize);
  };

  // Rows whose columns strictly ascend hold each chunk's entries as one run each, found by a
  // cursor per row moving chunk after chunk: every entry is read where it lies, no copy. That
  // costs a step per row and chunk, so blocks of many short rows and many chunks, and rows
  // out of order, take two counting passes through the scratch instead.
  bool ascending = n_rows * n_chunks <= 4 * nnz + 64;
  // The fast path needs every non-empty row to start at a column of at least 0, end below n_cols
  // and rise strictly, which keeps every column in range. E.g. 1000 rows, 64 chunks and 5000
  // entries fail the cost test (64000 > 20064) first.
  for (std::size_t r = 0; ascending && r < n_rows; ++r) {
    const auto first = static_cast<std::size_t>(indptr[r]);
    const auto end = static_cast<std::size_t>(indptr[r + 1]);
    if (first == end) continue;
    bool rising = indices[first] >= 0 && static_cast<std::size_t>(indices[end - 1]) < n_cols;
    for (std::size_t k = first + 1; k < end; ++k) rising &= indices[k - 1] < indices[k];
    ascending = rising;
  }
  if (ascending) {
    with_value_size(itemsize, [&](auto fixed) {
      constexpr std::size_t kFixed = decltype(fixed)::value;
      const std::size_t size = kFixed != 0 ? kFixed : itemsize;
      std::vector<std::size_t> cursor(indptr.begin(), indptr.end() - 1), run_end(n_rows);
      for (std::size_t j = 0; j < n_chunks; ++j) {
        const std::int64_t hi = edges[j + 1];
        // With rising columns and chunks in edge order, chunk j's entries in row r run from
        // cursor[r] to the first column of at least edges[j + 1]; count records that stop in
        // run_end and place reuses it.
        emit(
            j,
            [&](auto&& each) {
              for (std::size_t r = 0; r < n_rows; ++r) {
                const auto end = static_cast<std::size_t>(indptr[r + 1]);
                std::size_t k = cursor[r];
                for (; k < end && indices[k] < hi; ++k) each(static_cast<std::size_t>(indices[k]));
                run_end[r] = k;
              }
            },
            [&](auto&& each) {
              for (std::size_t r = 0; r < n_rows; ++r) {
                const auto row =
                    static_cast<std::int32_t>(row_start + static_cast<std::int64_t>(r));
                for (std::size_t k = cursor[r]; k < run_end[r]; ++k) {
                  each(row, static_cast<std::size_t>(indices[k]), values.data() + k * size, size);
                }
              }
            });
        // The stops of chunk j become the starts of chunk j + 1; run_end's old values are
        // overwritten by the next count before being read.
        cursor.swap(run_end);
      }
    });
    return std::nullopt;
  }

  // The runs of a row's entries in one chunk (where columns ascend) are counted per chunk,
  // then copied to their chunk in row order (rows, columns and values in three arrays of the
  // scratch); then each chunk's piece is made from the scratch.
  auto for_each_run = [&](auto&& body) -> bool {
    // A run is a maximal stretch of a row's entries within one chunk: with edges {0, 2, 5},
    // columns 3, 0, 1, 4 give runs {3}, {0, 1}, {4} in chunks 1, 0, 1.
    for (std::size_t r = 0; r < n_rows; ++r) {
      const auto end = static_cast<std::size_t>(indptr[r + 1]);
      auto k = static_cast<std::size_t>(indptr[r]);
      while (k < end) {
        // Only a run's first entry needs this check; a later out-of-range entry fails the width
        // test, ends the run and is checked as the next run's start.
        if (static_cast<std::uint32_t>(indices[k]) >= n_cols) return false;
        const std::uint32_t j = chunk_of[static_cast<std::size_t>(indices[k])];
        const std::int64_t lo = edges[j];
        const auto width = static_cast<std::uint64_t>(edges[j + 1] - lo);
        // Taken as unsigned, a column below lo looks as large as one past the chunk, so one
        // compare ends the run either way.
        std::size_t stop = k + 1;
        while (stop < end && static_cast<std::uint64_t>(indices[stop] - lo) < width) ++stop;
        body(r, j, k, stop - k);
        k = stop;
      }
    }
    return true;
  };
  std::vector<std::size_t> start(n_chunks + 1, 0);
  if (!for_each_run(
          [&](std::size_t, std::uint32_t j, std::size_t, std::size_t n) { start[j + 1] += n; })) {
    return "a column index outside the matrix";
  }
  // start[j] becomes chunk j's first scratch slot, and start[n_chunks] equals nnz.
  for (std::size_t j = 0; j < n_chunks; ++j) start[j + 1] += start[j];

  with_value_size(itemsize, [&](auto fixed) {
    constexpr std::size_t kFixed = decltype(fixed)::value;
    const std::size_t size = kFixed != 0 ? kFixed : itemsize;
    auto* scratch_rows = reinterpret_cast<std::int32_t*>(scratch.data());
    std::int32_t* scratch_columns = scratch_rows + nnz;
    std::uint8_t* scratch_values = scratch.data() + 8 * nnz;
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    const std::uint8_t* value = values.data();
    // The first pass checked every column, so this one cannot fail; runs go to their chunk's next
    // slots, keeping each chunk's entries in row order.
    for_each_run([&](std::size_t r, std::uint32_t j, std::size_t first, std::size_t n) {
      const std::size_t at = fill[j];
      fill[j] += n;
      std::fill_n(scratch_rows + at, n,
                  static_cast<std::int32_t>(row_start + static_cast<std::int64_t>(r)));
      std::memcpy(scratch_columns + at, indices.data() + first, 4 * n);
      std::memcpy(scratch_values + at * size, value + first * size, n * size);
    });
    for (std::size_t j = 0; j < n_chunks; ++j) {
      emit(
          j,
          [&](auto&& each) {
            // Each piece is built from its chunk's contiguous scratch range; place then sees rows
            // ascending, so every column's rows come out ascending.
            for (std::size_t k = start[j]; k < start[j + 1]; ++k) {
              each(static_cast<std::size_t>(scratch_columns[k]));
            }
          },
          [&](auto&& each) {
            for (std::size_t k = start[j]; k < start[j + 1]; ++k) {
              each(scratch_rows[k], static_cast<std::size_t>(scratch_columns[k]),
                   scratch_values + k * size, size);
            }
          });
    }
  });
  return std::nullopt;
}

std::optional<std::string> column_chunk(
    std::span<const std::uint8_t> raw, std::span<const std::int64_t> piece_entries,
    std::span<const std::int64_t> piece_counted, std::size_t itemsize, std::int64_t col_start,
    std::span<std::int64_t> indptr, std::span<std::int32_t> rows, std::span<std::uint8_t> values) {
  if (indptr.empty() || itemsize == 0) return "empty offsets";
  if (piece_counted.size() != piece_entries.size()) return "pieces described twice unalike";
  // Every piece's form and byte size are recomputed with this width, so it must be the width the
  // pieces were written with.
  const std::size_t width = indptr.size() - 1;
  std::size_t total = 0, bytes = 0;
  for (std::size_t p = 0; p < piece_entries.size(); ++p) {
    if (piece_entries[p] < 0) return "a negative piece size";
    const auto n = static_cast<std::size_t>(piece_entries[p]);
    if ((piece_counted[p] != 0) != piece_is_counted(n, width)) return "a piece in the wrong form";
    total += n;
    bytes += piece_bytes(n, width, itemsize);
  }
  if (raw.size() != bytes) return "the pieces do not fill the spilled bytes";
  if (rows.size() != total || values.size() != total * itemsize) {
    return "the outputs do not hold every entry";
  }
  // Entries per column over every piece, checking each piece on the way.
  std::vector<std::int64_t> next(width + 1, 0);
  // First pass: next[c + 1] sums column c over all pieces, and each count or column is checked
  // before anything is copied.
  const std::uint8_t* piece = raw.data();
  for (std::size_t p = 0; p < piece_entries.size(); ++p) {
    const auto n = static_cast<std::size_t>(piece_entries[p]);
    if (piece_counted[p] != 0) {
      std::size_t sum = 0;
      for (std::size_t c = 0; c < width; ++c) {
        const std::int32_t count = load_i32(piece + 4 * c);
        if (count < 0) return "a negative column count";
        sum += static_cast<std::size_t>(count);
        next[c + 1] += count;
      }
      // The counts must add up to the piece's entry count, or its row and value sections would
      // start at the wrong offsets.
      if (sum != n) return "column counts that do not add up to the piece";
    } else {
      const std::uint8_t* columns = piece + 4 * n;
      for (std::size_t k = 0; k < n; ++k) {
        // Uncounted pieces hold absolute columns: column 107 with col_start 100 is local column 7.
        const std::int64_t c = static_cast<std::int64_t>(load_i32(columns + 4 * k)) - col_start;
        if (c < 0 || static_cast<std::uint64_t>(c) >= width) return "a column outside the chunk";
        ++next[static_cast<std::size_t>(c) + 1];
      }
    }
    piece += piece_bytes(n, width, itemsize);
  }
  // The running sum gives the CSC offsets copied to indptr; next then serves as each column's next
  // free slot.
  for (std::size_t c = 0; c < width; ++c) next[c + 1] += next[c];
  std::copy(next.begin(), next.end(), indptr.begin());
  // Pieces in block order, each by column with ascending rows: placing them one after the
  // other at each column's next free slot leaves every column's rows ascending.
  auto place = [&](std::size_t c, const std::uint8_t* from_rows, const std::uint8_t* from_values,
                   std::size_t count) {
    const auto at = static_cast<std::size_t>(next[c]);
    std::memcpy(rows.data() + at, from_rows, 4 * count);
    std::memcpy(values.data() + at * itemsize, from_values, itemsize * count);
    next[c] += static_cast<std::int64_t>(count);
  };
  piece = raw.data();
  for (std::size_t p = 0; p < piece_entries.size(); ++p) {
    const auto n = static_cast<std::size_t>(piece_entries[p]);
    if (piece_counted[p] != 0) {
      const std::uint8_t* piece_rows = piece + 4 * width;
      const std::uint8_t* piece_values = piece_rows + 4 * n;
      // A counted piece's rows are grouped column after column, so k walks them in order and empty
      // columns are skipped.
      std::size_t k = 0;
      for (std::size_t c = 0; c < width; ++c) {
        const auto count = static_cast<std::size_t>(load_i32(piece + 4 * c));
        if (count == 0) continue;
        place(c, piece_rows + 4 * k, piece_values + itemsize * k, count);
        k += count;
      }
    } else {
      const std::uint8_t* piece_columns = piece + 4 * n;
      const std::uint8_t* piece_values = piece + 8 * n;
      std::size_t k = 0;
      // Equal columns lie together in an uncounted piece, so each run is that column's whole share
      // of the piece.
      while (k < n) {  // one run of a column at a time
        const std::int32_t column = load_i32(piece_columns + 4 * k);
        std::size_t end = k + 1;
        while (end < n && load_i32(piece_columns + 4 * end) == column) ++end;
        place(static_cast<std::size_t>(column - col_start), piece + 4 * k,
              piece_values + itemsize * k, end - k);
        k = end;
      }
    }
    piece += piece_bytes(n, width, itemsize);
  }
  return std::nullopt;
}

}  // namespace morva::store_write
