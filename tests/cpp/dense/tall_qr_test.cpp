/*
 * Checks tall_qr and how it splits rows. leaf_bounds depends on the matrix shape alone. The
 * factorization is expected to give orthonormal Q, upper-triangular R and Q R close to A. Q and R
 * must be bit-identical for pools of one, two and seven threads. Rank-deficient columns, entries
 * near both ends of the double range and the refusal messages are covered as well.
 */
#include "dense/tall_qr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dense/householder.hpp"
#include "support.hpp"

namespace morva::dense {
namespace {

TEST(LeafBounds, DependOnTheShapeOnly) {
  // Leaves are 512 rows, and the last one keeps the rest once fewer than 1024 rows remain: 1000
  // stays one leaf, 1500 splits 512 + 988, and 1600 splits 512 + 512 + 576.
  EXPECT_EQ(leaf_bounds(1000, 10), (std::vector<std::size_t>{0, 1000}));
  EXPECT_EQ(leaf_bounds(1024, 10), (std::vector<std::size_t>{0, 512, 1024}));
  EXPECT_EQ(leaf_bounds(1500, 10), (std::vector<std::size_t>{0, 512, 1500}));
  EXPECT_EQ(leaf_bounds(1600, 10), (std::vector<std::size_t>{0, 512, 1024, 1600}));
  // Wide matrices get leaves of twice their width.
  EXPECT_EQ(leaf_bounds(2000, 400), (std::vector<std::size_t>{0, 800, 2000}));
  // A square matrix smaller than a leaf is a single leaf.
  EXPECT_EQ(leaf_bounds(5, 5), (std::vector<std::size_t>{0, 5}));
}

// Largest |(Q R - A)_ij| relative to the largest |A_ij|.
double reconstruction_error(const TallQr& f, const std::vector<double>& a, std::size_t n,
                            std::size_t w) {
  // Sums only up to l = j because R is upper triangular; the worst error is divided by the largest
  // |A| so scale does not matter.
  double worst = 0.0, largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < w; ++j) {
      long double sum = 0.0L;
      for (std::size_t l = 0; l <= j; ++l) {
        sum += static_cast<long double>(f.q[i * w + l]) * f.r[l * w + j];
      }
      worst = std::max(worst, std::fabs(static_cast<double>(sum) - a[i * w + j]));
      largest = std::max(largest, std::fabs(a[i * w + j]));
    }
  }
  return worst / largest;
}

struct Shape {
  std::size_t n, w;
};

class TallQrShapes : public ::testing::TestWithParam<Shape> {};

// One leaf, two leaves, a three-level tree, a square matrix.
INSTANTIATE_TEST_SUITE_P(Shapes, TallQrShapes,
                         ::testing::Values(Shape{300, 7}, Shape{1100, 12}, Shape{40000, 9},
                                           Shape{33, 33}));

TEST_P(TallQrShapes, OrthonormalTriangularAndExactToTheBitForEveryPool) {
  const auto [n, w] = GetParam();
  const std::vector<double> a = testing::uniform_matrix(n, w, 5 + n);
  auto one = testing::make_pool(1);
  auto result = tall_qr(*one, a, n, w);
  ASSERT_TRUE(result);
  const TallQr& f = result.value();
  EXPECT_LT(testing::orthogonality_error(f.q, n, w), 1e-14);
  EXPECT_LT(reconstruction_error(f, a, n, w), 1e-13);
  for (std::size_t i = 0; i < w; ++i) {
    // Every entry below R's diagonal must be an exact zero.
    for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(f.r[i * w + j], 0.0);
  }
  // Results from two and seven threads are compared byte for byte with the one-thread result, so
  // the reduction order must not depend on the pool.
  for (const std::uint64_t threads : {2, 7}) {
    auto pool = testing::make_pool(threads);
    auto again = tall_qr(*pool, a, n, w);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(again.value().q.data(), f.q.data(), f.q.size() * 8), 0);
    EXPECT_EQ(std::memcmp(again.value().r.data(), f.r.data(), f.r.size() * 8), 0);
  }
}

// Repeated and zero columns: Q stays orthonormal (a Householder QR needs no full rank).
TEST(TallQr, RankDeficientColumnsKeepQOrthonormal) {
  const std::size_t n = 1500, w = 6;
  std::vector<double> a = testing::uniform_matrix(n, w, 3);
  for (std::size_t i = 0; i < n; ++i) {
    // Column 2 repeats column 0 and column 4 is zero, so A has rank 4 of 6.
    a[i * w + 2] = a[i * w + 0];
    a[i * w + 4] = 0.0;
  }
  auto pool = testing::make_pool(2);
  auto result = tall_qr(*pool, a, n, w);
  ASSERT_TRUE(result);
  EXPECT_LT(testing::orthogonality_error(result.value().q, n, w), 1e-14);
  EXPECT_LT(reconstruction_error(result.value(), a, n, w), 1e-13);
}

// Entries near the ends of the double range factor without overflow or loss.
TEST(TallQr, HugeAndTinyScales) {
  // 2^1000 is close to overflow and 2^-1060 is below the smallest normal double, 2^-1022; only Q's
  // orthonormality is checked.
  for (const double scale : {0x1p1000, 0x1p-1060}) {
    const std::size_t n = 700, w = 4;
    std::vector<double> a = testing::uniform_matrix(n, w, 8);
    for (double& v : a) v *= scale;
    auto pool = testing::make_pool(2);
    auto result = tall_qr(*pool, a, n, w);
    ASSERT_TRUE(result);
    EXPECT_LT(testing::orthogonality_error(result.value().q, n, w), 1e-14) << scale;
  }
}

TEST(TallQr, RefusesWideMatricesAndValuesThatAreNotFinite) {
  auto pool = testing::make_pool(2);
  std::vector<double> a = testing::uniform_matrix(3, 4, 1);
  auto wide = tall_qr(*pool, a, 3, 4);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.failure().message, "tall_qr needs at least as many rows as columns, got 3 x 4");
  std::vector<double> b = testing::uniform_matrix(2000, 3, 1);
  // With 2000 rows the leaves are 0, 512, 1024, 2000, so both bad values fall in the last leaf;
  // the message names row 1500, the first one in row-major order, counted over the whole matrix.
  b[1500 * 3 + 2] = std::nan("");
  b[1700 * 3 + 0] = INFINITY;
  auto bad = tall_qr(*pool, b, 2000, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.failure().message,
            "tall_qr: the matrix holds a value that is not finite, at row 1500, column 2");
}

}  // namespace
}  // namespace morva::dense
