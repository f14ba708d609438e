/*
 * Computes, in one pass over CSR lines, each line's total in double precision. It then divides
 * each entry by that total and adds the quotient and its square to the entry's column. Output
 * vectors are allocated up front. On any failure the partly filled result is discarded and only
 * the failure is returned. Explicit instantiations cover float and double values.
 */
#include "svd_pass/normalised_gene_sums.hpp"

#include <algorithm>
#include <string>

namespace morva::svd_pass {

template <class T>
Result<NormalisedGeneSums> normalised_gene_sums(std::span<const T> values,
                                                std::span<const std::int32_t> indices,
                                                std::span<const std::int32_t> indptr,
                                                std::size_t n_cols) {
  if (indptr.empty()) return Failure::invalid_input("normalised_gene_sums: indptr is empty");
  const std::size_t lines = indptr.size() - 1;
  // Offsets are checked against the shorter of values and indices, so neither array is read past
  // its end.
  const std::size_t entries = std::min(values.size(), indices.size());
  NormalisedGeneSums out{std::vector<double>(lines, 0.0), std::vector<double>(n_cols, 0.0),
                         std::vector<double>(n_cols, 0.0)};
  for (std::size_t line = 0; line < lines; ++line) {
    const std::int32_t lo = indptr[line], hi = indptr[line + 1];
    // Offsets are validated line by line as they are used, so a bad later line is found only after
    // earlier lines have been summed.
    if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) > entries) {
      return Failure::invalid_input("normalised_gene_sums: line " + std::to_string(line) +
                                    " has offsets " + std::to_string(lo) + " to " +
                                    std::to_string(hi) + " of " + std::to_string(entries) +
                                    " entries");
    }
    const auto begin = static_cast<std::size_t>(lo), end = static_cast<std::size_t>(hi);
    double total = 0.0;
    for (std::size_t j = begin; j < end; ++j) total += static_cast<double>(values[j]);
    out.totals[line] = total;
    // A line whose total is not positive divides by 1. For example, values 2 and 6 give a total of
    // 8, u of 0.25 and 0.75, and squares of 0.0625 and 0.5625.
    const double divisor = total > 0 ? total : 1.0;
    for (std::size_t j = begin; j < end; ++j) {
      const std::int32_t column = indices[j];
      // Each column is checked before it indexes sums and squares.
      if (column < 0 || static_cast<std::size_t>(column) >= n_cols) {
        return Failure::invalid_input("normalised_gene_sums: column " + std::to_string(column) +
                                      " outside the " + std::to_string(n_cols) + " columns");
      }
      const double u = static_cast<double>(values[j]) / divisor;
      out.sums[static_cast<std::size_t>(column)] += u;
      out.squares[static_cast<std::size_t>(column)] += u * u;
    }
  }
  return out;
}

// The template is defined only in this file, so these instantiations are the float and double
// versions callers can link against.
template Result<NormalisedGeneSums> normalised_gene_sums(std::span<const float>,
                                                         std::span<const std::int32_t>,
                                                         std::span<const std::int32_t>,
                                                         std::size_t);
template Result<NormalisedGeneSums> normalised_gene_sums(std::span<const double>,
                                                         std::span<const std::int32_t>,
                                                         std::span<const std::int32_t>,
                                                         std::size_t);

}  // namespace morva::svd_pass
