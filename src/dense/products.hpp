// Products of a tall matrix with a small one, in the fixed order of additions that the
// reproducible results need: every output entry is sum over l = 0, 1, ... of a[i][l] s[l][j],
// each product rounded before it is added, starting from the first term. Rows are independent,
// so how they are spread over threads changes nothing. Pure C++.
#pragma once

#include <cstddef>
#include <span>

#include "threads/pool.hpp"

namespace morva::dense {

// out (n x k) = a (n x m) · s (m x k); all row-major.
void tall_times_small(threads::Pool& pool, std::span<const double> a, std::size_t n, std::size_t m,
                      std::span<const double> s, std::size_t k, std::span<double> out);

// out (k x n) = (a · s)ᵀ = sᵀ · aᵀ: the same entries as tall_times_small, written transposed.
void tall_times_small_transposed(threads::Pool& pool, std::span<const double> a, std::size_t n,
                                 std::size_t m, std::span<const double> s, std::size_t k,
                                 std::span<double> out);

}  // namespace morva::dense
