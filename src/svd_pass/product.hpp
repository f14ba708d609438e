// What every entry of a pass is multiplied against: the selection maps, the optional TF-IDF
// transform, the dense input and the output. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "svd_pass/planning.hpp"

namespace morva::svd_pass {

// TF-IDF weights: values become idf[c] * log1p(value / max(depth[r], 1) * scale).
struct Tfidf {
  std::vector<double> cell_depth;  // n_rows
  std::vector<float> idf;          // n_cols
  double scale;
};

// Everything an entry needs besides itself, shared read-only by all threads except `out`, of
// which each thread writes only the rows it owns.
struct Product {
  Layout layout;
  Mode mode;
  std::uint64_t n_rows;
  std::uint64_t n_cols;
  std::span<const std::int32_t> col_remap;   // n_cols
  const std::vector<std::int32_t>* row_map;  // n_rows, or null: every row kept as is
  const Tfidf* tfidf;                        // null: values as stored
  std::span<const double> dense;             // dense_rows x k, row-major
  std::size_t dense_rows;
  std::size_t k;
  double* out;  // out_rows x k, row-major
  std::size_t out_rows;
};

// The TF-IDF value of a stored value v at stored row r and column c. 32-bit chunks use the
// 32-bit formula (the quotient rounded to 32 bits, the 32-bit log1p), others the 64-bit one.
double tfidf_value(const Tfidf& tfidf, double v, std::size_t r, std::size_t c, bool is_f32);

// The same for a 32-bit stored value: the 32-bit formula's float result, which widens exactly to
// tfidf_value's.
float tfidf_value_f32(const Tfidf& tfidf, float v, std::size_t r, std::size_t c);

}  // namespace morva::svd_pass
