// Per-gene sums of a CSR matrix's stored values, added in stored order: the same bits as
// NumPy's bincount(indices, weights=values) over float64 values. Pure C++, no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scoring/operand_order.hpp"

namespace morva::scoring {

// The first entry whose column is outside [0, n_cols): its position and column.
struct StrayColumn {
  std::size_t position;
  std::int32_t column;
};

// sums[g] = the values of the entries of column g, widened to float64 and added left to right
// in the order they are stored, starting from +0.0 (each addition running sum first, value
// second, which decides the bits of a NaN sum). Indices and values are read pairwise up to
// the shorter of the two. Returns the first stray column instead when there is one (nothing is
// summed then).
template <class Value>
std::optional<StrayColumn> column_sums(std::span<const Value> values,
                                       std::span<const std::int32_t> indices,
                                       std::vector<double>& sums) {
  const std::size_t n = std::min(values.size(), indices.size());
  const std::uint64_t n_cols = sums.size();
  bool stray = false;
  for (std::size_t j = 0; j < n; ++j) {
    stray |= indices[j] < 0 || static_cast<std::uint64_t>(indices[j]) >= n_cols;
  }
  if (stray) {
    for (std::size_t j = 0; j < n; ++j) {
      if (indices[j] < 0 || static_cast<std::uint64_t>(indices[j]) >= n_cols) {
        return StrayColumn{j, indices[j]};
      }
    }
  }
  double* out = sums.data();
  for (std::size_t j = 0; j < n; ++j) {
    double& sum = out[indices[j]];
    sum = add_first(sum, static_cast<double>(values[j]));  // the sum first, as NumPy adds
  }
  return std::nullopt;
}

}  // namespace morva::scoring
