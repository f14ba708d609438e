#include "dense/gaussian.hpp"

#include <bit>
#include <cmath>

namespace morva::dense {
namespace {

constexpr std::uint64_t kMultiplier0 = 0xD2E7470EE14C6C93ULL;
constexpr std::uint64_t kMultiplier1 = 0xCA5A826395121157ULL;
constexpr std::uint64_t kWeyl0 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kWeyl1 = 0xBB67AE8584CAA73BULL;

struct Wide {
  std::uint64_t hi, lo;
};

Wide multiply_wide(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
}

// A uniform value in [-1, 1) on the grid of 2^-52: exact on every machine.
double symmetric_uniform(std::uint64_t bits) {
  const auto grid = static_cast<std::int64_t>(bits >> 11) - (std::int64_t{1} << 52);
  return static_cast<double>(grid) * 0x1p-52;
}

}  // namespace

PhiloxBlock philox4x64(PhiloxBlock counter, PhiloxKey key) {
  for (int round = 0; round < 10; ++round) {
    const Wide first = multiply_wide(kMultiplier0, counter[0]);
    const Wide second = multiply_wide(kMultiplier1, counter[2]);
    counter = {second.hi ^ counter[1] ^ key[0], second.lo, first.hi ^ counter[3] ^ key[1],
               first.lo};
    key[0] += kWeyl0;
    key[1] += kWeyl1;
  }
  return counter;
}

double log_normal_positive(double x) {
  // x = m * 2^e with m in [sqrt(1/2), sqrt(2)), taken from the bits (exact).
  const auto bits = std::bit_cast<std::uint64_t>(x);
  int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  std::uint64_t mantissa = (bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL;
  if (mantissa > 0x3FF6A09E667F3BCCULL) {  // above sqrt(2): halve m
    mantissa -= 0x0010000000000000ULL;
    ++e;
  }
  const double m = std::bit_cast<double>(mantissa);
  // log(m) = 2 atanh(z) with z = (m - 1) / (m + 1), |z| < 0.172: the odd series to z^27 leaves
  // a truncation error below 2^-63 of the result. m - 1 is exact (Sterbenz).
  const double f = m - 1.0;
  const double z = f / (2.0 + f);
  const double z2 = z * z;
  double series = 1.0 / 27.0;
  for (int odd = 25; odd >= 3; odd -= 2) series = 1.0 / odd + z2 * series;
  const double log_m = 2.0 * z + 2.0 * z * (z2 * series);
  // ln 2 in two parts: the first has 32 significant bits, so e * its value is exact.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double scaled = static_cast<double>(e);
  return scaled * kLn2Hi + (log_m + scaled * kLn2Lo);
}

double gaussian_entry(std::uint64_t seed, std::uint64_t row, std::uint64_t col) {
  // Marsaglia's polar method; each Philox block offers two candidate pairs, and the attempt
  // number in the counter makes every retry a fresh block. The loop ends with probability 1
  // (each pair is accepted with probability pi/4).
  for (std::uint64_t attempt = 0;; ++attempt) {
    const PhiloxBlock block = philox4x64({row, col, attempt, 0}, {seed, 0});
    for (int pair = 0; pair < 2; ++pair) {
      const double a = symmetric_uniform(block[2 * pair]);
      const double b = symmetric_uniform(block[2 * pair + 1]);
      const double s = a * a + b * b;  // exact: both squares are on the grid of 2^-104
      if (s >= 1.0 || s == 0.0) continue;
      return a * std::sqrt(-2.0 * log_normal_positive(s) / s);
    }
  }
}

void gaussian_matrix(threads::Pool& pool, std::uint64_t seed, std::size_t n_rows,
                     std::size_t n_cols, std::span<double> out) {
  check(out.size() == n_rows * n_cols, "gaussian_matrix: output size does not match its shape");
  pool.for_each(
      0, n_rows,
      [&](std::size_t row) {
        double* const line = out.data() + row * n_cols;
        for (std::size_t col = 0; col < n_cols; ++col) line[col] = gaussian_entry(seed, row, col);
      },
      16);
}

}  // namespace morva::dense
