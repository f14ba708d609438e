/*
 * Multiplies a tall row-major matrix by a small one. The rows are split into ranges of kRowGrain
 * that pool.for_ranges hands to tasks, and multiply_rows computes each range as a running sum over
 * l in ascending order. tall_times_small writes each range straight into out.
 * tall_times_small_transposed computes a range into a local block and then scatters it into out's
 * columns. Tasks share only the read-only inputs and write disjoint output entries.
 */
#include "dense/products.hpp"

#include <vector>

#include "common/errors.hpp"
#include "dense/simd.hpp"

namespace morva::dense {
namespace {

// Rows handed to a task at once.
constexpr std::size_t kRowGrain = 256;

// out (rows x k) = a (rows x m) · s (m x k). With m = 0 the sum is empty: zeros.
MORVA_DENSE_CLONES void multiply_rows(const double* a, std::size_t rows, std::size_t m,
                                      const double* s, std::size_t k, double* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    const double* const a_row = a + i * m;
    double* const o = out + i * k;
    if (m == 0) {
      for (std::size_t j = 0; j < k; ++j) o[j] = 0.0;
      continue;
    }
    // The l = 0 term starts the sum, so it is not added to a zero.
    for (std::size_t j = 0; j < k; ++j) o[j] = a_row[0] * s[j];
    for (std::size_t l = 1; l < m; ++l) {
      const double x = a_row[l];
      const double* const s_row = s + l * k;
      for (std::size_t j = 0; j < k; ++j) o[j] = o[j] + x * s_row[j];
    }
  }
}

void check_shapes(std::span<const double> a, std::size_t n, std::size_t m,
                  std::span<const double> s, std::size_t k, std::span<double> out) {
  check(a.size() == n * m && s.size() == m * k && out.size() == n * k,
        "dense product: sizes do not match the shapes");
}

}  // namespace

void tall_times_small(threads::Pool& pool, std::span<const double> a, std::size_t n, std::size_t m,
                      std::span<const double> s, std::size_t k, std::span<double> out) {
  check_shapes(a, n, m, s, k, out);
  pool.for_ranges(0, n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    multiply_rows(a.data() + lo * m, hi - lo, m, s.data(), k, out.data() + lo * k);
  });
}

void tall_times_small_transposed(threads::Pool& pool, std::span<const double> a, std::size_t n,
                                 std::size_t m, std::span<const double> s, std::size_t k,
                                 std::span<double> out) {
  check_shapes(a, n, m, s, k, out);
  pool.for_ranges(0, n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    // A private block per range lets a task write the transposed entries out[j * n + i] only for
    // its own rows, which no other range touches.
    std::vector<double> block((hi - lo) * k);
    multiply_rows(a.data() + lo * m, hi - lo, m, s.data(), k, block.data());
    for (std::size_t i = lo; i < hi; ++i) {
      for (std::size_t j = 0; j < k; ++j) out[j * n + i] = block[(i - lo) * k + j];
    }
  });
}

}  // namespace morva::dense
