/*
 * Turns one decoded chunk into its kept entries, grouped by minor block, in two passes over the
 * same lines. The counting pass validates each kept line's offsets and minor indices and counts
 * the kept entries of each block into out.starts. A prefix sum turns those counts into block start
 * positions, and copies of them become the per-thread cursors. The placing pass then walks the
 * lines in the same order and writes each entry at its block's cursor, so the sort is stable.
 * entry_rules is computed once per product, and bucket only dispatches on the chunk's value type.
 */
#include "svd_pass/bucket.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "svd_pass/block_of.hpp"

namespace morva::svd_pass {
namespace {

// The validated entry range [begin, end) of line `line`.
struct Line {
  std::size_t begin;
  std::size_t end;
};

Line line_range(std::span<const std::int32_t> indptr, std::size_t line, std::size_t entries) {
  const std::int32_t lo = indptr[line];
  const std::int32_t hi = indptr[line + 1];
  if (lo < 0) fail_index(static_cast<std::size_t>(lo), entries);
  if (static_cast<std::size_t>(hi) > entries || hi < 0)
    fail_index(static_cast<std::size_t>(hi), entries);
  if (hi < lo) {
    throw InternalFailure("indptr decreases at line " + std::to_string(line) + ": " +
                          std::to_string(lo) + " then " + std::to_string(hi));
  }
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// Compares as 64-bit values, so a negative (dropped) entry never matches its position. An empty
// map counts as the identity.
bool is_identity(std::span<const std::int32_t> map) {
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

// The kept minor index of a stored one: n' or -1.
struct MinorMap {
  std::span<const std::int32_t> map;
  std::uint64_t size;

  // Checks the stored minor against [0, size) before indexing the map, and only the counting pass
  // calls it. Without a map it returns the minor itself. A negative result therefore comes only
  // from a map entry.
  std::int32_t operator()(std::int32_t minor) const {
    if (minor < 0 || static_cast<std::uint64_t>(minor) >= size) {
      fail_index(static_cast<std::size_t>(minor), size);
    }
    return map.empty() ? minor : map[static_cast<std::size_t>(minor)];
  }
};

// Where bucket writes: the next free position of each block and the entry array.
template <class T>
struct Targets {
  std::uint64_t* cursor;
  Entry<T>* entry;
};

// Places the entries of one kept line (stored major index `stored_major`, kept as
// `line_major`), whose minor indices the counting pass has already checked.
template <class T, bool kOutIsMajor, bool kMinorMap, bool kTfidf>
void scatter_line(const EntryRules& rules, const BlockOf& block_of, std::size_t stored_major,
                  std::int32_t line_major, std::span<const std::int32_t> indices,
                  std::span<const T> data, const Targets<T>& to) {
  // Indexed without a bounds check: the counting pass has already refused any minor outside [0,
  // minor_size).
  const std::int32_t* const minor_map = rules.minor_map.data();
  // Sorted lines put runs of entries in one block: the block's cursor stays in a register
  // through a run instead of going through memory for every entry.
  std::size_t block = SIZE_MAX;
  // Holds the current block's cursor. It is stored back whenever the block changes and once after
  // the loop, so the next line continues from the right position.
  std::uint64_t next = 0;
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const std::int32_t minor = indices[j];
    const std::int32_t kept_minor = kMinorMap ? minor_map[minor] : minor;
    // Dropped entries are skipped before the block lookup, exactly as in the counting pass. The
    // number of positions taken from each block therefore equals its count.
    if (kMinorMap && kept_minor < 0) continue;
    // The block comes from the stored minor, not the kept one, which matches the counting pass.
    if (const std::size_t b = block_of(static_cast<std::uint32_t>(minor)); b != block) {
      if (block != SIZE_MAX) to.cursor[block] = next;
      block = b;
      next = to.cursor[b];
    }
    const std::uint64_t p = next++;
    if (kOutIsMajor) {
      // Only the kept minor is the dense row here, and it is checked per entry only when
      // entry_rules could not prove every kept minor below dense_rows.
      if (!rules.minor_dense_checked &&
          static_cast<std::uint64_t>(kept_minor) >= rules.dense_rows) {
        fail_index(static_cast<std::size_t>(kept_minor), rules.dense_rows);
      }
      to.entry[p].out_row = static_cast<std::uint32_t>(line_major);
      to.entry[p].dense_row = static_cast<std::uint32_t>(kept_minor);
    } else {
      to.entry[p].out_row = static_cast<std::uint32_t>(kept_minor);
      to.entry[p].dense_row = static_cast<std::uint32_t>(line_major);
    }
    T v = data[j];
    if constexpr (kTfidf) {
      // TF-IDF is looked up by stored coordinates, before any map. For CSR the row is the line and
      // the column is the minor; for CSC they swap.
      const auto r = rules.csr ? stored_major : static_cast<std::size_t>(minor);
      const auto c = rules.csr ? static_cast<std::size_t>(minor) : stored_major;
      if constexpr (std::is_same_v<T, float>) {
        v = tfidf_value_f32(*rules.tfidf, v, r, c);
      } else {
        v = tfidf_value(*rules.tfidf, v, r, c, false);
      }
    }
    to.entry[p].value = v;
  }
  if (block != SIZE_MAX) to.cursor[block] = next;
}

template <class T>
void place(const store::Chunk& chunk, std::span<const T> data, Blocks blocks,
           const EntryRules& rules, Scratch& scratch, Bucketed& out) {
  const std::span<const std::int32_t> indices(chunk.indices);
  const std::span<const std::int32_t> indptr(chunk.indptr);
  // Entries are indexed in indices and data alike.
  const std::size_t entries = std::min(indices.size(), data.size());
  // If data is shorter than indices, the last index position has no value and is reported. After
  // this check, `entries` equals indices.size().
  if (data.size() < indices.size()) fail_index(indices.size() - 1, data.size());
  const std::size_t lines = indptr.empty() ? 0 : indptr.size() - 1;
  const BlockOf block_of(blocks.size);
  const MinorMap minor_of{rules.minor_map, rules.minor_size};
  // Every validated minor must fall in a block below blocks.count. For example, with minor_size
  // 1000 and block size 256, four blocks cover 1024 and pass, while three cover 768 and fail.
  if (rules.minor_size > static_cast<std::uint64_t>(blocks.size) * blocks.count) {
    throw InternalFailure("minor blocks cover fewer than " + std::to_string(rules.minor_size) +
                          " indices");
  }

  // Every major index the chunk produces must be a valid 32-bit index inside the major size.
  if (lines > 0) {
    const std::int64_t first = chunk.start;
    const std::int64_t last = chunk.start + static_cast<std::int64_t>(lines) - 1;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // major_of casts chunk.start + line to a 32-bit index. Checking the first and last line keeps
    // every line's major index in range and inside major_size.
    if (first < 0 || last > kMax) {
      throw InternalFailure("chunk lines [" + std::to_string(first) + ", " +
                            std::to_string(last + 1) + ") fall outside the 32-bit index range");
    }
    if (static_cast<std::uint64_t>(last) >= rules.major_size) {
      fail_index(static_cast<std::size_t>(last), rules.major_size);
    }
  }
  // n' of line `line`, or -1 when the line is dropped.
  const auto major_of = [&](std::size_t line) -> std::int32_t {
    const auto major = static_cast<std::size_t>(chunk.start) + line;
    return rules.major_map.empty() ? static_cast<std::int32_t>(major) : rules.major_map[major];
  };
  const auto check_dense = [&](std::int32_t row) {
    if (static_cast<std::uint64_t>(row) >= rules.dense_rows) {
      fail_index(static_cast<std::size_t>(row), rules.dense_rows);
    }
  };

  std::vector<std::uint64_t>& starts = out.starts;
  // starts[b + 1] collects block b's count so that the prefix sum below yields start positions.
  // For example, counts 2, 0, 3 give {0, 2, 0, 3} and then {0, 2, 2, 5}.
  starts.assign(blocks.count + 1, 0);
  for (std::size_t line = 0; line < lines; ++line) {
    if (major_of(line) < 0) continue;
    const Line range = line_range(indptr, line, entries);
    // Counted run by run, as scatter_line places them.
    std::size_t block = SIZE_MAX;
    std::uint64_t run = 0;
    for (std::size_t j = range.begin; j < range.end; ++j) {
      const std::int32_t minor = indices[j];
      if (minor_of(minor) < 0) continue;
      if (const std::size_t b = block_of(static_cast<std::uint32_t>(minor)); b != block) {
        if (block != SIZE_MAX) starts[block + 1] += run;
        block = b;
        run = 0;
      }
      ++run;
    }
    // Closes the line's last run.
    if (block != SIZE_MAX) starts[block + 1] += run;
  }
  for (std::size_t b = 1; b <= blocks.count; ++b) starts[b] += starts[b - 1];
  // Each block's first free position, starts[0..count-1]. assign keeps the scratch capacity from
  // chunk to chunk.
  scratch.cursor.assign(starts.begin(), starts.end() - 1);

  const std::size_t total = starts[blocks.count];
  constexpr bool f32 = std::is_same_v<T, float>;
  out.is_f32 = f32;
  // Binds the buffer matching the value type. is_f32 tells readers which buffer is current, and
  // the other buffer keeps whatever it held.
  auto& entries_out = [&]() -> auto& {
    if constexpr (f32) {
      return out.f32;
    } else {
      return out.f64;
    }
  }();
  // NoFill leaves the new elements unset. Every one of the `total` positions is written once by
  // the placing pass, because its skips and blocks match the counts.
  entries_out.resize(total);
  const Targets<T> targets{scratch.cursor.data(), entries_out.data()};
  const auto run = [&]<bool kOutIsMajor, bool kMinorMap, bool kTfidf>() {
    for (std::size_t line = 0; line < lines; ++line) {
      const std::int32_t line_major = major_of(line);
      if (line_major < 0) continue;
      // When output rows follow the minor index, the line's major is the dense row, so it is
      // checked once per line.
      if (!kOutIsMajor) check_dense(line_major);
      const Line range = line_range(indptr, line, entries);
      scatter_line<T, kOutIsMajor, kMinorMap, kTfidf>(
          rules, block_of, static_cast<std::size_t>(chunk.start) + line, line_major,
          indices.subspan(range.begin, range.end - range.begin),
          data.subspan(range.begin, range.end - range.begin), targets);
    }
  };
  // One loop per combination, so that the per-entry work carries no decisions.
  const bool minor_map = !rules.minor_map.empty();
  const bool tfidf = rules.tfidf != nullptr;
  // Bit 4 is owned output, bit 2 a minor map, bit 1 TF-IDF. For example, owned CSR with a column
  // map and no TF-IDF gives 6. The default case handles 7.
  const int variant = (rules.out_is_major ? 4 : 0) + (minor_map ? 2 : 0) + (tfidf ? 1 : 0);
  switch (variant) {
    case 0:
      run.template operator()<false, false, false>();
      break;
    case 1:
      run.template operator()<false, false, true>();
      break;
    case 2:
      run.template operator()<false, true, false>();
      break;
    case 3:
      run.template operator()<false, true, true>();
      break;
    case 4:
      run.template operator()<true, false, false>();
      break;
    case 5:
      run.template operator()<true, false, true>();
      break;
    case 6:
      run.template operator()<true, true, false>();
      break;
    default:
      run.template operator()<true, true, true>();
      break;
  }
}

}  // namespace

// Identity maps become empty spans so that placing takes the no-map variants. For CSR the major
// map is the row map and the minor map is the column remap; for CSC they swap. Output rows follow
// the major lines only under Strategy::kOwned.
EntryRules entry_rules(const Product& product, Strategy strategy) {
  const bool csr = product.layout == Layout::kCsr;
  std::span<const std::int32_t> rows;
  if (product.row_map != nullptr && !is_identity(*product.row_map)) rows = *product.row_map;
  std::span<const std::int32_t> cols;
  if (!is_identity(product.col_remap)) cols = product.col_remap;
  // The maps must cover the matrix (the pass checks their lengths first).
  if (!rows.empty() && rows.size() < product.n_rows) fail_index(rows.size(), product.n_rows);
  if (!cols.empty() && cols.size() < product.n_cols) fail_index(cols.size(), product.n_cols);
  if (product.tfidf != nullptr && (product.tfidf->cell_depth.size() < product.n_rows ||
                                   product.tfidf->idf.size() < product.n_cols)) {
    throw InternalFailure("TF-IDF weights shorter than the matrix");
  }
  EntryRules rules{csr ? rows : cols,
                   csr ? cols : rows,
                   csr ? product.n_rows : product.n_cols,
                   csr ? product.n_cols : product.n_rows,
                   strategy == Strategy::kOwned,
                   csr,
                   product.tfidf,
                   product.dense_rows,
                   false};
  // Every kept minor index below the dense rows: no entry needs its own check.
  std::int64_t largest = static_cast<std::int64_t>(rules.minor_size) - 1;
  if (!rules.minor_map.empty()) {
    largest = -1;
    for (std::size_t i = 0; i < rules.minor_size; ++i) {
      largest = std::max<std::int64_t>(largest, rules.minor_map[i]);
    }
  }
  rules.minor_dense_checked = largest < static_cast<std::int64_t>(rules.dense_rows);
  return rules;
}

void bucket(const store::Chunk& chunk, Blocks blocks, const EntryRules& rules, Scratch& scratch,
            Bucketed& out) {
  // T is the element type of whichever vector the chunk's data variant holds.
  std::visit(
      [&](const auto& values) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        place<T>(chunk, std::span<const T>(values), blocks, rules, scratch, out);
      },
      chunk.data);
}

}  // namespace morva::svd_pass
