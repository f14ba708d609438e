#include "dense/householder.hpp"

#include <algorithm>
#include <cmath>

#include "dense/simd.hpp"

namespace morva::dense {
namespace {

// y[k] = c[0][k] + sum over i = 1 .. rows-1 of v[i] c[i][k] (v[0] = 1), rows in ascending order;
// then c[i][k] -= v[i] (tau y[k]). The reflector's vector is strided by `v_stride`.
MORVA_DENSE_CLONES void reflect_columns(const double* v, std::size_t v_stride, std::size_t rows,
                                        double tau, double* c, std::size_t c_stride,
                                        std::size_t cols, double* y) {
  for (std::size_t k = 0; k < cols; ++k) y[k] = c[k];
  for (std::size_t i = 1; i < rows; ++i) {
    const double vi = v[i * v_stride];
    const double* const row = c + i * c_stride;
    for (std::size_t k = 0; k < cols; ++k) y[k] = y[k] + vi * row[k];
  }
  for (std::size_t k = 0; k < cols; ++k) y[k] = tau * y[k];
  for (std::size_t k = 0; k < cols; ++k) c[k] = c[k] - y[k];
  for (std::size_t i = 1; i < rows; ++i) {
    const double vi = v[i * v_stride];
    double* const row = c + i * c_stride;
    for (std::size_t k = 0; k < cols; ++k) row[k] = row[k] - vi * y[k];
  }
}

}  // namespace

void householder_factor(double* a, std::size_t rows, std::size_t w, double* tau, double* work) {
  for (std::size_t j = 0; j < w; ++j) {
    double* const x = a + j * w + j;  // column j from the diagonal down, stride w
    const std::size_t length = rows - j;
    double largest = 0.0;
    for (std::size_t i = 0; i < length; ++i) largest = std::max(largest, std::fabs(x[i * w]));
    tau[j] = 0.0;
    if (largest == 0.0) continue;
    // Scaling by a power of two is exact and keeps the sum of squares from overflowing or
    // underflowing.
    int exponent = 0;
    std::frexp(largest, &exponent);
    const double scale = std::ldexp(1.0, -std::max(exponent, -1020));  // finite for subnormals
    double below = 0.0;
    for (std::size_t i = 1; i < length; ++i) {
      const double scaled = x[i * w] * scale;
      below = below + scaled * scaled;
    }
    if (below == 0.0) continue;
    const double alpha = x[0] * scale;
    const double norm = std::sqrt(alpha * alpha + below);
    const double beta = alpha >= 0.0 ? -norm : norm;
    tau[j] = (beta - alpha) / beta;
    const double pivot = alpha - beta;
    for (std::size_t i = 1; i < length; ++i) x[i * w] = (x[i * w] * scale) / pivot;
    x[0] = beta / scale;
    if (j + 1 < w) reflect_columns(x, w, length, tau[j], x + 1, w, w - j - 1, work);
  }
}

void apply_reflectors(const double* v, std::size_t rows, std::size_t w, const double* tau,
                      double* c, std::size_t c_cols, double* work) {
  for (std::size_t j = w; j-- > 0;) {
    if (tau[j] == 0.0) continue;
    reflect_columns(v + j * w + j, w, rows - j, tau[j], c + j * c_cols, c_cols, c_cols, work);
  }
}

}  // namespace morva::dense
