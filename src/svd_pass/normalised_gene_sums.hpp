// Per-gene statistics of counts normalised by their cell's total, from one row chunk: what a
// "seurat" selection of highly variable genes needs, beside the totals. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"

namespace morva::svd_pass {

struct NormalisedGeneSums {
  std::vector<double> totals;   // per line: its values added in stored order from 0
  std::vector<double> sums;     // per column: the sum of u = value / total (total 0 counts 1)
  std::vector<double> squares;  // per column: the sum of u * u
};

// Over CSR lines with columns in [0, n_cols): each column's sums add its entries' u in stored
// order, line after line, from 0 (the order of a bincount over the chunk's entries). A failure
// names a decreasing or out-of-range offset or a column outside [0, n_cols).
template <class T>
Result<NormalisedGeneSums> normalised_gene_sums(std::span<const T> values,
                                                std::span<const std::int32_t> indices,
                                                std::span<const std::int32_t> indptr,
                                                std::size_t n_cols);

}  // namespace morva::svd_pass
