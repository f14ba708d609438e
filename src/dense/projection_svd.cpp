/*
 * Computes the leading k singular triplets by chaining this folder's kernels. It takes a tall QR
 * of the projection, then a Jacobi SVD of the transposed triangular factor, then two tall-by-small
 * products that lift the small singular vectors back to full length, and ends with a sign fix. The
 * pool serves the QR and both products, while jacobi_svd runs on the calling thread. fix_signs is
 * also public, so callers can apply the same sign rule to other results.
 */
#include "dense/projection_svd.hpp"

#include <cmath>
#include <string>

#include "dense/jacobi_svd.hpp"
#include "dense/products.hpp"
#include "dense/tall_qr.hpp"

namespace morva::dense {

Result<Triplets> svd_from_projection(threads::Pool& pool, std::span<const double> q,
                                     std::size_t n_rows, std::span<const double> projected,
                                     std::size_t n_cols, std::size_t w, std::size_t k) {
  check(q.size() == n_rows * w && projected.size() == n_cols * w,
        "svd_from_projection: sizes do not match the shapes");
  // Only w singular values exist, so with w = 10 a request for k = 12 fails here before any work.
  if (k > w) {
    return Failure::invalid_input("svd_from_projection: k must be at most the width " +
                                  std::to_string(w) + ", got " + std::to_string(k));
  }
  // Only q is scanned here; projected goes straight to tall_qr.
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (!std::isfinite(q[i])) {
      return Failure::invalid_input("svd_from_projection: q holds a value that is not finite");
    }
  }
  auto factored = tall_qr(pool, projected, n_cols, w);
  if (!factored) return factored.failure();
  // Rpᵀ, row-major.
  const std::vector<double>& r = factored.value().r;
  std::vector<double> r_transposed(w * w);
  for (std::size_t i = 0; i < w; ++i) {
    for (std::size_t j = 0; j < w; ++j) r_transposed[j * w + i] = r[i * w + j];
  }
  // With m = n = w this always meets jacobi_svd's rule of at least as many rows as columns.
  auto small = jacobi_svd(r_transposed, w, w);
  if (!small) return small.failure();
  const SmallSvd& svd = small.value();

  // The first k columns of Us and of Vs (rows of Vsᵀ), row-major w x k.
  std::vector<double> us(w * k), vs(w * k);
  // svd.u is w x w row-major here, so column j of Us is u[i * w + j]; column j of Vs is row j of
  // vt, read transposed into vs.
  for (std::size_t i = 0; i < w; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      us[i * k + j] = svd.u[i * w + j];
      vs[i * k + j] = svd.vt[j * w + i];
    }
  }
  // s keeps the first k of jacobi_svd's descending values.
  Triplets result{std::vector<double>(n_rows * k),
                  std::vector<double>(svd.s.begin(), svd.s.begin() + k),
                  std::vector<double>(k * n_cols)};
  tall_times_small(pool, q, n_rows, w, us, k, result.u);
  tall_times_small_transposed(pool, factored.value().q, n_cols, w, vs, k, result.vt);
  fix_signs(result.u, n_rows, k, result.vt, n_cols);
  return result;
}

void fix_signs(std::span<double> u, std::size_t n_rows, std::size_t k, std::span<double> vt,
               std::size_t n_cols) {
  check(u.size() == n_rows * k && vt.size() == k * n_cols, "fix_signs: sizes do not match");
  // With no rows there is no largest entry to test, and vt is left as it is.
  if (n_rows == 0) return;
  // One pass over the rows: the first largest magnitude of every column.
  std::vector<std::size_t> at(k, 0);
  std::vector<double> largest(u.begin(), u.begin() + k);
  for (double& x : largest) x = std::fabs(x);
  // The strict > keeps the earliest row on ties: a column reading -3, then 3 keeps at = 0 and is
  // flipped so that its first entry becomes 3.
  for (std::size_t i = 1; i < n_rows; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const double size = std::fabs(u[i * k + j]);
      if (size > largest[j]) {
        largest[j] = size;
        at[j] = i;
      }
    }
  }
  std::vector<bool> flip(k);
  // A column of zeros keeps at = 0 and tests 0.0 < 0.0 as false, so it is not flipped.
  for (std::size_t j = 0; j < k; ++j) flip[j] = u[at[j] * k + j] < 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      if (flip[j]) u[i * k + j] = -u[i * k + j];
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (!flip[j]) continue;
    for (std::size_t c = 0; c < n_cols; ++c) vt[j * n_cols + c] = -vt[j * n_cols + c];
  }
}

}  // namespace morva::dense
