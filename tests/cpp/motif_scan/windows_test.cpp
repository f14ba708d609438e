// The portable and the AVX2 window scoring must give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(WindowKernelsTest, Avx2PathGivesTheBitsOfThePortablePath) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2";
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> exponent(-4, 4);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::bernoulli_distribution rare(0.02);
  for (int round = 0; round < 400; ++round) {
    const std::size_t width = 1 + round % 20;
    std::vector<double> table(width * kTableStride);
    // Rare infinities of both signs make -inf, +inf and NaN window scores.
    for (double& value : table) {
      value = normal(rng) * std::pow(10.0, exponent(rng));
      if (rare(rng)) value = -std::numeric_limits<double>::infinity();
      if (rare(rng)) value = std::numeric_limits<double>::infinity();
    }
    // Lengths from exactly one window to past two strips, with tails of every size.
    const std::size_t length =
        width + std::uniform_int_distribution<std::size_t>(0, round < 300 ? 80 : 5000)(rng);
    std::vector<std::uint8_t> codes(length);
    for (auto& code : codes) {
      code = std::uniform_int_distribution<int>(0, 3)(rng);
      if (rare(rng)) code = 4 + std::uniform_int_distribution<int>(0, 1)(rng) * 251;  // 4 or 255
    }
    // Thresholds at an actual window score catch a lane whose comparison differs on equality.
    const std::size_t probe = std::uniform_int_distribution<std::size_t>(0, length - width)(rng);
    double threshold = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      threshold += table[j * kTableStride + std::min<int>(codes[probe + j], 4)];
    }
    if (round % 7 == 0) threshold = std::numeric_limits<double>::quiet_NaN();

    VectorScratch scratch(width);
    const WindowStats portable =
        score_windows_scalar(table.data(), width, codes.data(), length, threshold);
    const WindowStats vector =
        score_windows_avx2(table.data(), width, codes.data(), length, threshold, scratch);
    SCOPED_TRACE(::testing::Message() << "round " << round << " width " << width);
    EXPECT_TRUE(same_bits(portable.best, vector.best)) << portable.best << " " << vector.best;
    EXPECT_EQ(portable.hits, vector.hits);
    if (!std::isnan(threshold)) {
      EXPECT_GE(portable.hits, 1u);  // the probed window
    }
  }
}

}  // namespace
}  // namespace morva::motif_scan
