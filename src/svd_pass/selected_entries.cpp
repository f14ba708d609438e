#include "svd_pass/selected_entries.hpp"

#include <algorithm>
#include <string>

namespace morva::svd_pass {

template <class T>
Result<SelectedEntries<T>> select_entries(std::span<const T> values,
                                          std::span<const std::int32_t> indices,
                                          std::span<const std::int32_t> indptr,
                                          std::span<const std::int32_t> remap) {
  if (indptr.empty()) return Failure::invalid_input("select_entries: indptr is empty");
  const std::size_t lines = indptr.size() - 1;
  const std::size_t entries = std::min(values.size(), indices.size());
  SelectedEntries<T> out;
  out.totals.assign(lines, 0.0);
  out.indptr.assign(lines + 1, 0);
  for (std::size_t line = 0; line < lines; ++line) {
    const std::int32_t lo = indptr[line], hi = indptr[line + 1];
    if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) > entries) {
      return Failure::invalid_input(
          "select_entries: line " + std::to_string(line) + " has offsets " + std::to_string(lo) +
          " to " + std::to_string(hi) + " of " + std::to_string(entries) + " entries");
    }
    // Added one by one from zero in stored order, as a bincount over the line adds them.
    double total = 0.0;
    for (auto j = static_cast<std::size_t>(lo); j < static_cast<std::size_t>(hi); ++j) {
      const T v = values[j];
      total += static_cast<double>(v);
      const std::int32_t column = indices[j];
      if (column < 0 || static_cast<std::size_t>(column) >= remap.size()) {
        return Failure::invalid_input("select_entries: column " + std::to_string(column) +
                                      " outside the " + std::to_string(remap.size()) +
                                      " columns of the remap");
      }
      const std::int32_t kept = remap[static_cast<std::size_t>(column)];
      if (kept < 0) continue;
      out.values.push_back(v);
      out.columns.push_back(kept);
    }
    out.totals[line] = total;
    out.indptr[line + 1] = static_cast<std::int32_t>(out.values.size());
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

}  // namespace morva::svd_pass
