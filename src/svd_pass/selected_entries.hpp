// One row chunk split into what a PCA needs of it: every cell's total over all genes and the
// entries of the selected genes, renumbered (and, for the held entries of a PCA, transformed
// once with a pass's own arithmetic). Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace morva::svd_pass {

template <class T>
struct SelectedEntries {
  std::vector<double> totals;         // per line: its values added in stored order from 0
  std::vector<T> values;              // the kept entries' values, in stored order
  std::vector<std::int32_t> columns;  // their columns through the remap
  std::vector<std::int32_t> indptr;   // lines + 1 offsets into values and columns
};

// Splits CSR lines (`indptr` of lines + 1 offsets into `indices` and `values`): an entry is
// kept when remap[its column] >= 0. A failure names a decreasing or out-of-range offset or a
// column outside the remap.
template <class T>
Result<SelectedEntries<T>> select_entries(std::span<const T> values,
                                          std::span<const std::int32_t> indices,
                                          std::span<const std::int32_t> indptr,
                                          std::span<const std::int32_t> remap);

template <class T>
struct LogNormalisedEntries {
  SelectedEntries<T> kept;      // values log-normalised
  std::vector<double> squares;  // per line: the squares of its kept values, added in order
};

// select_entries, then every kept value v of line l becomes log1p(v / max(total_l, 1) * scale)
// by the arithmetic of a pass's TF-IDF transform with weights 1 (the bits of log_normalised
// with the line's total as depth), and squares[l] adds the float64 squares of line l's
// transformed values one by one from 0, in stored order. Failures: those of select_entries.
template <class T>
Result<LogNormalisedEntries<T>> select_log_normalised(std::span<const T> values,
                                                      std::span<const std::int32_t> indices,
                                                      std::span<const std::int32_t> indptr,
                                                      std::span<const std::int32_t> remap,
                                                      double scale);

}  // namespace morva::svd_pass
