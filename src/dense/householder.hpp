// Householder QR of one row-major block, the leaf of the tall QR: the factorisation in place and
// the application of its reflectors. Every sum runs in a fixed order; the loops over a row's
// columns hold independent elements, so vectorising them changes no bit. Pure C++.
#pragma once

#include <cstddef>

namespace morva::dense {

// Factors the block a (rows x w, row-major, rows >= w) in place: the upper triangle becomes R
// and the part below the diagonal the reflectors' vectors v_j (their entry j, which is 1, left
// implied), with tau[j] the scale of H_j = I - tau_j v_j v_jᵀ, so that
// a = H_0 H_1 ... H_{w-1} [R; 0]. `work` holds w doubles. A column that is already zero below
// its diagonal gets tau 0 (H = I). R's diagonal may be negative.
void householder_factor(double* a, std::size_t rows, std::size_t w, double* tau, double* work);

// c := H_0 H_1 ... H_{w-1} c for c (rows x c_cols, row-major), with the reflectors that
// householder_factor left in `v` (rows x w). `work` holds c_cols doubles.
void apply_reflectors(const double* v, std::size_t rows, std::size_t w, const double* tau,
                      double* c, std::size_t c_cols, double* work);

}  // namespace morva::dense
