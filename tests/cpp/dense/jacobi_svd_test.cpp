/*
 * Checks jacobi_svd on random, graded-diagonal, rank-deficient and zero matrices: orthonormal U
 * and V, exact reconstruction, singular values in descending order and a bounded sweep count, then
 * its refusal messages. It also checks that tall_times_small sums each entry in ascending index
 * order, that the transposed form with seven threads gives the same bits, and fix_signs' sign
 * rule.
 */
#include "dense/jacobi_svd.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dense/products.hpp"
#include "dense/projection_svd.hpp"
#include "support.hpp"

namespace morva::dense {
namespace {

// Largest entry of |U diag(s) Vᵀ - A|, divided by the largest singular value; U is m x n and Vᵀ is
// n x n, both row-major, and long double keeps the check's own rounding below the bounds tested.
double reconstruction_error(const SmallSvd& svd, const std::vector<double>& a, std::size_t m,
                            std::size_t n) {
  double worst = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      long double sum = 0.0L;
      for (std::size_t l = 0; l < n; ++l) {
        sum += static_cast<long double>(svd.u[i * n + l]) * svd.s[l] * svd.vt[l * n + j];
      }
      worst = std::max(worst, std::fabs(static_cast<double>(sum) - a[i * n + j]));
    }
  }
  return worst / svd.s[0];
}

TEST(JacobiSvd, FactorsRandomMatrices) {
  // A square matrix, a tall one and a single column.
  for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{74, 74}, {50, 20}, {9, 1}}) {
    // The seed differs by shape, e.g. 50 x 20 uses 5020.
    const std::vector<double> a = testing::uniform_matrix(m, n, m * 100 + n);
    auto result = jacobi_svd(a, m, n);
    ASSERT_TRUE(result);
    const SmallSvd& svd = result.value();
    EXPECT_LT(testing::orthogonality_error(svd.u, m, n), 1e-14);
    std::vector<double> v(n * n);  // Vsᵀ's rows as columns
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) v[j * n + i] = svd.vt[i * n + j];
    }
    EXPECT_LT(testing::orthogonality_error(v, n, n), 1e-14);
    EXPECT_LT(reconstruction_error(svd, a, m, n), 1e-14);
    // Singular values come out sorted from largest to smallest.
    for (std::size_t j = 1; j < n; ++j) EXPECT_GE(svd.s[j - 1], svd.s[j]);
    EXPECT_LE(svd.sweeps, 15u);
  }
}

// A diagonal matrix with singular values from 1 to 1e-300: each is found to full relative
// precision, which a bidiagonalising SVD does not promise.
TEST(JacobiSvd, GradedDiagonalToFullRelativePrecision) {
  const std::size_t n = 6;
  std::vector<double> a(n * n, 0.0);
  // The values are out of order, so the result also tests the sorting; equality at the end is
  // exact, not within a tolerance.
  const double values[] = {1e-300, 1.0, 1e-100, 1e-5, 3.0, 1e-200};
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = values[i];
  auto result = jacobi_svd(a, n, n);
  ASSERT_TRUE(result);
  const double expected[] = {3.0, 1.0, 1e-5, 1e-100, 1e-200, 1e-300};
  for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(result.value().s[j], expected[j]);
}

// Zero and repeated columns: zero singular values, u completed to an orthonormal set.
TEST(JacobiSvd, RankDeficientAndZeroMatrices) {
  const std::size_t m = 8, n = 5;
  std::vector<double> a = testing::uniform_matrix(m, n, 4);
  for (std::size_t i = 0; i < m; ++i) {
    // Column 1 is zero and column 3 repeats column 0, leaving rank 3: s[4] is expected to be
    // exactly zero and s[3] below 1e-15.
    a[i * n + 1] = 0.0;
    a[i * n + 3] = a[i * n + 0];
  }
  auto result = jacobi_svd(a, m, n);
  ASSERT_TRUE(result);
  EXPECT_LT(testing::orthogonality_error(result.value().u, m, n), 1e-14);
  EXPECT_LT(reconstruction_error(result.value(), a, m, n), 1e-14);
  EXPECT_EQ(result.value().s[4], 0.0);
  EXPECT_LT(result.value().s[3], 1e-15);

  // With no non-zero column U must still be completed to orthonormal columns; reconstruction is
  // checked only for the first matrix.
  const std::vector<double> zero(m * n, 0.0);
  auto nothing = jacobi_svd(zero, m, n);
  ASSERT_TRUE(nothing);
  EXPECT_LT(testing::orthogonality_error(nothing.value().u, m, n), 1e-15);
  for (double s : nothing.value().s) EXPECT_EQ(s, 0.0);
}

TEST(JacobiSvd, RefusesWideMatricesAndValuesThatAreNotFinite) {
  auto wide = jacobi_svd(testing::uniform_matrix(2, 3, 1), 2, 3);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.failure().message, "jacobi_svd needs at least as many rows as columns, got 2 x 3");
  std::vector<double> a = testing::uniform_matrix(3, 3, 1);
  // Index 5 of a 3 x 3 row-major matrix is row 1, column 2, the position the message names.
  a[5] = -INFINITY;
  auto bad = jacobi_svd(a, 3, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.failure().message,
            "jacobi_svd: the matrix holds a value that is not finite, at row 1, column 2");
}

TEST(Products, SumInAscendingOrderForEveryPool) {
  const std::size_t n = 1000, m = 7, k = 3;
  const std::vector<double> a = testing::uniform_matrix(n, m, 1),
                            s = testing::uniform_matrix(m, k, 2);
  std::vector<double> plain(n * k), transposed(k * n);
  auto one = testing::make_pool(1);
  tall_times_small(*one, a, n, m, s, k, plain);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      // The reference starts from the l = 0 product and adds the others in ascending l, so
      // ASSERT_EQ holds only if the kernel rounds in that same order.
      double sum = a[i * m] * s[j];
      for (std::size_t l = 1; l < m; ++l) sum = sum + a[i * m + l] * s[l * k + j];
      ASSERT_EQ(plain[i * k + j], sum);
    }
  }
  auto seven = testing::make_pool(7);
  // The transposed result is k x n and is built with seven threads; bit equality with the
  // one-thread plain result shows the thread count does not change rounding.
  tall_times_small_transposed(*seven, a, n, m, s, k, transposed);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(transposed[j * n + i], plain[i * k + j]);
  }
}

TEST(FixSigns, LargestEntryOfEachColumnBecomesPositive) {
  // Column 0: largest -3 (flipped); column 1: a tie of 2 and -2, the first one positive (kept).
  std::vector<double> u = {1.0, 2.0, -3.0, 0.5, 0.0, -2.0};
  std::vector<double> vt = {1.0, -1.0, 2.0, 5.0};
  // U is 3 x 2 and Vᵀ 2 x 2: column 0 (1, -3, 0) turns into (-1, 3, -0.0), and row 0 of Vᵀ flips
  // with it, (1, -1) into (-1, 1).
  fix_signs(u, 3, 2, vt, 2);
  EXPECT_EQ(u, (std::vector<double>{-1.0, 2.0, 3.0, 0.5, -0.0, -2.0}));
  EXPECT_EQ(vt, (std::vector<double>{-1.0, 1.0, 2.0, 5.0}));
}

}  // namespace
}  // namespace morva::dense
