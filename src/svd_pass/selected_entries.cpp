#include "svd_pass/selected_entries.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "svd_pass/product.hpp"

namespace morva::svd_pass {

namespace {

// Where line `line` of a chunk lies in its entries, or the failure naming its offsets.
Result<std::pair<std::size_t, std::size_t>> line_bounds(std::span<const std::int32_t> indptr,
                                                        std::size_t line, std::size_t entries) {
  const std::int32_t lo = indptr[line], hi = indptr[line + 1];
  if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) > entries) {
    return Failure::invalid_input("select_entries: line " + std::to_string(line) + " has offsets " +
                                  std::to_string(lo) + " to " + std::to_string(hi) + " of " +
                                  std::to_string(entries) + " entries");
  }
  return std::pair{static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

Failure column_outside(std::int32_t column, std::size_t n_columns) {
  return Failure::invalid_input("select_entries: column " + std::to_string(column) +
                                " outside the " + std::to_string(n_columns) +
                                " columns of the remap");
}

}  // namespace

template <class T>
Result<SelectedEntries<T>> select_entries(std::span<const T> values,
                                          std::span<const std::int32_t> indices,
                                          std::span<const std::int32_t> indptr,
                                          std::span<const std::int32_t> remap) {
  if (indptr.empty()) return Failure::invalid_input("select_entries: indptr is empty");
  const std::size_t lines = indptr.size() - 1;
  const std::size_t entries = std::min(values.size(), indices.size());
  const std::size_t n_columns = remap.size();
  // First the checks, line by line, and the count of kept entries, so that the split below
  // writes into arrays of their final size without a branch on the selection.
  std::size_t n_kept = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    const auto bounds = line_bounds(indptr, line, entries);
    if (!bounds) return bounds.failure();
    for (std::size_t j = bounds.value().first; j < bounds.value().second; ++j) {
      const std::int32_t column = indices[j];
      if (column < 0 || static_cast<std::size_t>(column) >= n_columns) {
        return column_outside(column, n_columns);
      }
      n_kept += remap[static_cast<std::size_t>(column)] >= 0 ? 1 : 0;
    }
  }
  SelectedEntries<T> out;
  out.totals.assign(lines, 0.0);
  out.indptr.assign(lines + 1, 0);
  // One slot more than kept: every entry is written at the next free slot, which only a kept
  // entry then takes.
  out.values.resize(n_kept + 1);
  out.columns.resize(n_kept + 1);
  T* const kept_values = out.values.data();
  std::int32_t* const kept_columns = out.columns.data();
  std::size_t next = 0;
  // The caller's arrays are read again with the interpreter lock released: each offset, column
  // and slot is checked once more where it is used (predictable branches), so that arrays
  // another thread changes in between can never send a read or a write out of bounds.
  for (std::size_t line = 0; line < lines; ++line) {
    const auto bounds = line_bounds(indptr, line, entries);
    if (!bounds) return bounds.failure();
    // Added one by one from zero in stored order, as a bincount over the line adds them.
    double total = 0.0;
    for (std::size_t j = bounds.value().first; j < bounds.value().second; ++j) {
      const T v = values[j];
      total += static_cast<double>(v);
      const std::int32_t column = indices[j];
      if (column < 0 || static_cast<std::size_t>(column) >= n_columns) {
        return column_outside(column, n_columns);
      }
      const std::int32_t kept = remap[static_cast<std::size_t>(column)];
      kept_values[next] = v;
      kept_columns[next] = kept;
      next += kept >= 0 ? 1 : 0;
      if (next > n_kept) {
        return Failure::invalid_input("select_entries: the arrays changed while being read");
      }
    }
    out.totals[line] = total;
    out.indptr[line + 1] = static_cast<std::int32_t>(next);
  }
  if (next != n_kept) {
    return Failure::invalid_input("select_entries: the arrays changed while being read");
  }
  out.values.pop_back();
  out.columns.pop_back();
  return out;
}

template <class T>
Result<LogNormalisedEntries<T>> select_log_normalised(std::span<const T> values,
                                                      std::span<const std::int32_t> indices,
                                                      std::span<const std::int32_t> indptr,
                                                      std::span<const std::int32_t> remap,
                                                      double scale) {
  Result<SelectedEntries<T>> selected = select_entries(values, indices, indptr, remap);
  if (!selected) return selected.failure();
  LogNormalisedEntries<T> out{std::move(selected.value()), {}};
  SelectedEntries<T>& kept = out.kept;
  const std::size_t lines = kept.totals.size();
  out.squares.assign(lines, 0.0);
  // The pass's weights with idf 1 and the lines' totals as depths, so that every value goes
  // through tfidf_value itself (see log_normalised).
  const Tfidf weights{kept.totals, {1.0f}, scale};
  for (std::size_t line = 0; line < lines; ++line) {
    double squares = 0.0;
    for (auto j = static_cast<std::size_t>(kept.indptr[line]);
         j < static_cast<std::size_t>(kept.indptr[line + 1]); ++j) {
      T& v = kept.values[j];
      if constexpr (std::is_same_v<T, float>) {
        v = tfidf_value_f32(weights, v, line, 0);
      } else {
        v = tfidf_value(weights, v, line, 0, false);
      }
      const auto wide = static_cast<double>(v);
      squares += wide * wide;
    }
    out.squares[line] = squares;
  }
  return out;
}

template Result<SelectedEntries<float>> select_entries(std::span<const float>,
                                                       std::span<const std::int32_t>,
                                                       std::span<const std::int32_t>,
                                                       std::span<const std::int32_t>);
template Result<SelectedEntries<double>> select_entries(std::span<const double>,
                                                        std::span<const std::int32_t>,
                                                        std::span<const std::int32_t>,
                                                        std::span<const std::int32_t>);

template Result<LogNormalisedEntries<float>> select_log_normalised(std::span<const float>,
                                                                   std::span<const std::int32_t>,
                                                                   std::span<const std::int32_t>,
                                                                   std::span<const std::int32_t>,
                                                                   double);
template Result<LogNormalisedEntries<double>> select_log_normalised(std::span<const double>,
                                                                    std::span<const std::int32_t>,
                                                                    std::span<const std::int32_t>,
                                                                    std::span<const std::int32_t>,
                                                                    double);

}  // namespace morva::svd_pass
