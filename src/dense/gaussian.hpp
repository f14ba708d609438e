// The Gaussian test matrix of the randomised SVD. Entry (row, col) is a function of (seed, row,
// col) alone: Philox4x64-10 (a counter-based generator) gives the uniform pairs and the polar
// method turns them into a normal deviate using only arithmetic, sqrt (correctly rounded on
// every IEEE machine) and a logarithm of our own. So the matrix has the same bits on every
// machine, for every thread count and every NumPy version. Pure C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "threads/pool.hpp"

namespace morva::dense {

using PhiloxBlock = std::array<std::uint64_t, 4>;
using PhiloxKey = std::array<std::uint64_t, 2>;

// Philox4x64 with 10 rounds (Salmon et al., 2011) of `counter` under `key`.
PhiloxBlock philox4x64(PhiloxBlock counter, PhiloxKey key);

// The natural logarithm of a positive, finite, normal x, to within two units in the last
// place, from integer and IEEE arithmetic alone: the C library's log may differ in the last bit
// between x86-64 and aarch64.
double log_normal_positive(double x);

// The standard normal deviate of entry (row, col) under `seed`.
double gaussian_entry(std::uint64_t seed, std::uint64_t row, std::uint64_t col);

// out[row * n_cols + col] = gaussian_entry(seed, row, col), rows filled in parallel.
void gaussian_matrix(threads::Pool& pool, std::uint64_t seed, std::size_t n_rows,
                     std::size_t n_cols, std::span<double> out);

}  // namespace morva::dense
