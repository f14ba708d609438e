#include "dense/gaussian.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support.hpp"

namespace morva::dense {
namespace {

// The known-answer vector of Philox4x64-10 for an all-ones counter and key (Random123's
// kat_vectors; NumPy's Philox gives the same).
TEST(Philox, KnownAnswer) {
  const std::uint64_t ones = ~std::uint64_t{0};
  const PhiloxBlock got = philox4x64({ones, ones, ones, ones}, {ones, ones});
  const PhiloxBlock expected = {0x87b092c3013fe90bULL, 0x438c3c67be8d0224ULL, 0x9cc7d7c69cd777b6ULL,
                                0xa09caebf594f0ba0ULL};
  EXPECT_EQ(got, expected);
}

double ulp_distance(double a, double b) {
  std::int64_t x = 0, y = 0;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return std::fabs(static_cast<double>(x - y));
}

// Our logarithm against the C library's over the whole range the polar method feeds it and
// beyond: within two units in the last place.
TEST(Logarithm, WithinTwoUlpsOfTheLibrary) {
  double worst = 0.0;
  for (double x : testing::uniform_matrix(20000, 1, 11)) {
    const double y = std::ldexp(std::fabs(x) + 0x1p-60, static_cast<int>(std::fabs(x) * 200) - 100);
    worst = std::max(worst, ulp_distance(log_normal_positive(y), std::log(y)));
  }
  for (double y :
       {1.0, 0.5, 2.0, 0x1p-104, 0.9999999999999999, 1.4142135623730951, 0.7071067811865476}) {
    worst = std::max(worst, ulp_distance(log_normal_positive(y), std::log(y)));
  }
  EXPECT_LE(worst, 2.0);
  EXPECT_EQ(log_normal_positive(1.0), 0.0);
}

TEST(Gaussian, MomentsOfAStandardNormal) {
  auto pool = testing::make_pool(2);
  std::vector<double> values(400 * 500);
  gaussian_matrix(*pool, 42, 400, 500, values);
  double sum = 0.0, squares = 0.0, fourth = 0.0;
  for (double v : values) {
    sum += v;
    squares += v * v;
    fourth += v * v * v * v;
  }
  const double n = static_cast<double>(values.size());
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.01);
  EXPECT_NEAR(fourth / n, 3.0, 0.06);
}

// Each entry depends on (seed, row, col) only: a matrix of another shape or thread count holds
// the same entries where they overlap.
TEST(Gaussian, EntriesDependOnlyOnTheirPosition) {
  auto one = testing::make_pool(1);
  auto seven = testing::make_pool(7);
  std::vector<double> small(30 * 8), large(70 * 20);
  gaussian_matrix(*one, 9, 30, 8, small);
  gaussian_matrix(*seven, 9, 70, 20, large);
  for (std::size_t i = 0; i < 30; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      ASSERT_EQ(std::memcmp(&small[i * 8 + j], &large[i * 20 + j], 8), 0) << i << ", " << j;
      ASSERT_EQ(small[i * 8 + j], gaussian_entry(9, i, j));
    }
  }
  EXPECT_NE(gaussian_entry(9, 0, 0), gaussian_entry(10, 0, 0));
  EXPECT_NE(gaussian_entry(9, 0, 1), gaussian_entry(9, 1, 0));
}

}  // namespace
}  // namespace morva::dense
