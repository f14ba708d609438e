// The SVD of a small matrix by one-sided Jacobi rotations (Hestenes): the columns are rotated in
// pairs, in a fixed cyclic order, until every pair is orthogonal to within a fixed tolerance;
// the column norms are then the singular values. Fully determined by the input (a fixed sweep
// order, a fixed stopping rule, fixed orders of summation), and accurate to high relative
// precision. Pure C++, one thread: the matrices it serves have a few hundred columns at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"

namespace morva::dense {

// Sweeps after which the rotation stops even if some pair is still above the tolerance (in
// practice a few to a dozen sweeps suffice).
inline constexpr std::uint32_t kMaxSweeps = 60;

struct SmallSvd {
  std::vector<double> u;   // m x n, row-major, orthonormal columns
  std::vector<double> s;   // n, descending (ties in column order)
  std::vector<double> vt;  // n x n, row-major, orthogonal
  std::uint32_t sweeps = 0;
};

// a (m x n, row-major, m >= n) = u diag(s) vt. A pair of columns is rotated while
// |a_p · a_q| > sqrt(m) 2^-52 |a_p| |a_q|. Columns of u for singular values that are zero (or
// negligible, below 2^-900 of the largest entry) are completed to an orthonormal set. Fails
// (invalid input) when m < n or when a holds a value that is not finite. Columns more than
// about 1e150 below the largest entry are too small for the inner products that steer the
// rotations (their squares underflow): they are left unrotated, which moves nothing by more
// than 1e-150 of the largest singular value; their norms are still exact.
Result<SmallSvd> jacobi_svd(std::span<const double> a, std::size_t m, std::size_t n);

}  // namespace morva::dense
