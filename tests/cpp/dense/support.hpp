// Inputs and checks shared by the dense kernels' tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "threads/pool.hpp"

namespace morva::dense::testing {

// splitmix64 uniforms in [-1, 1): the same inputs on every platform.
inline std::vector<double> uniform_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::vector<double> values(rows * cols);
  std::uint64_t state = seed;
  for (double& v : values) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    v = static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
  }
  return values;
}

inline std::unique_ptr<threads::Pool> make_pool(std::uint64_t n) {
  auto pool = threads::Pool::create(n);
  if (!pool) ADD_FAILURE() << pool.failure().message;
  return pool ? std::move(pool.value()) : nullptr;
}

// Largest |(aᵀ a)_ij - δ_ij| over the columns of a (rows x cols, row-major).
inline double orthogonality_error(const std::vector<double>& a, std::size_t rows,
                                  std::size_t cols) {
  double worst = 0.0;
  for (std::size_t i = 0; i < cols; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      long double sum = 0.0L;
      for (std::size_t r = 0; r < rows; ++r) {
        sum += static_cast<long double>(a[r * cols + i]) * a[r * cols + j];
      }
      worst = std::max(worst, std::fabs(static_cast<double>(sum) - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

}  // namespace morva::dense::testing
