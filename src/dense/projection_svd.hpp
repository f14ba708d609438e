// The last step of the randomised SVD: from Q (an orthonormal basis of X's range, n_rows x w)
// and the projection P = Xᵀ Q (n_cols x w), the leading k singular triplets of Q Pᵀ ~= X.
//
// With P = Qp Rp (tall QR) and Rpᵀ = Us S Vsᵀ (Jacobi): Q Pᵀ = (Q Us) S (Qp Vs)ᵀ, so
// u = Q Us[:, :k] and vt = (Qp Vs[:, :k])ᵀ. Signs are then fixed so that the entry of largest
// magnitude in each column of u (the first one on ties) is positive, flipping the matching row
// of vt, which makes the result unique. Every step is a kernel of this folder. Pure C++.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "threads/pool.hpp"

namespace morva::dense {

struct Triplets {
  std::vector<double> u;   // n_rows x k, row-major
  std::vector<double> s;   // k, descending
  std::vector<double> vt;  // k x n_cols, row-major
};

// Fails (invalid input) when w > n_cols, k > w, or an input holds a value that is not finite.
Result<Triplets> svd_from_projection(threads::Pool& pool, std::span<const double> q,
                                     std::size_t n_rows, std::span<const double> projected,
                                     std::size_t n_cols, std::size_t w, std::size_t k);

// Makes the first entry of largest magnitude in each column of u (n_rows x k) positive,
// negating that column of u and the same row of vt (k x n_cols) where it was negative.
void fix_signs(std::span<double> u, std::size_t n_rows, std::size_t k, std::span<double> vt,
               std::size_t n_cols);

}  // namespace morva::dense
