// The bound of the pruned scan: position order, suffix sums of maxima and the rounding margin.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan {
namespace {

// Sums of absolute values above this could overflow along the way; no bound then.
constexpr double kLargestSafeMass = 1e300;

// Multiples of a power-of-two step that bound every entry from above; |entry| / step <= 127.
void quantize(const double* table, std::size_t width, PruneBound& bound) {
  double magnitude = 0.0;
  for (std::size_t k = 0; k < width * kTableStride; ++k) {
    magnitude = std::max(magnitude, std::fabs(table[k]));
  }
  // The smallest power of two with magnitude / step <= 126, one multiple of room for the ceiling.
  int exponent = 0;
  std::frexp(magnitude / 126.0, &exponent);
  double step = std::ldexp(1.0, exponent);
  bound.step = step;
  bound.multiples.assign(width * 16, 0);
  for (std::size_t j = 0; j < width; ++j) {
    for (std::size_t slot = 0; slot < 16; ++slot) {
      const double value = table[j * kTableStride + std::min<std::size_t>(slot, 4)];
      double multiple = std::ceil(value / step);
      if (multiple * step < value) multiple += 1.0;  // a quotient rounded down (subnormals)
      bound.multiples[j * 16 + slot] = static_cast<std::int8_t>(multiple);
    }
  }
}

}  // namespace

std::optional<PruneBound> make_prune_bound(const double* table, std::size_t width) {
  std::vector<double> highest(width), lowest(width);
  double mass = 0.0;  // sum over positions of the largest absolute entry
  double lowest_sum = 0.0;
  for (std::size_t j = 0; j < width; ++j) {
    const double* row = table + j * kTableStride;
    double high = row[0], low = row[0], magnitude = 0.0;
    for (std::size_t b = 0; b < kTableStride; ++b) {
      if (!std::isfinite(row[b])) return std::nullopt;
      high = std::max(high, row[b]);
      low = std::min(low, row[b]);
      magnitude = std::max(magnitude, std::fabs(row[b]));
    }
    highest[j] = high;
    lowest[j] = low;
    mass += magnitude;
    lowest_sum += low;
  }
  if (!(mass <= kLargestSafeMass)) return std::nullopt;

  // Every sum involved (the window's in-order score, the bound's partial sum, the suffix sums,
  // the margin's own addition and the bound's last addition) adds at most width + 2 terms whose
  // magnitudes sum to at most `mass`, so each is off by at most about (width + 2) * u * mass
  // (u = 2^-53), and together by less than 4 (width + 2) u mass. The margin is four times that.
  const double margin = mass * static_cast<double>(width + 2) * 0x1p-49;

  PruneBound bound;
  bound.order.resize(width);
  std::iota(bound.order.begin(), bound.order.end(), std::size_t{0});
  std::stable_sort(bound.order.begin(), bound.order.end(), [&](std::size_t a, std::size_t b) {
    return highest[a] - lowest[a] > highest[b] - lowest[b];
  });
  bound.rest.assign(width + 1, margin);
  for (std::size_t k = width; k-- > 0;) {
    bound.rest[k] = bound.rest[k + 1] + highest[bound.order[k]];
  }
  bound.margin = margin;
  bound.lowest = lowest_sum;
  if (width <= kMaxQuantizedWidth && mass > 0.0) quantize(table, width, bound);
  return bound;
}

std::int16_t quantized_cut(const PruneBound& bound, double cut) {
  constexpr double kLow = std::numeric_limits<std::int16_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int16_t>::max();
  double q = std::ceil((cut - bound.margin) / bound.step) - 1.0;
  if (!(q >= kLow)) return static_cast<std::int16_t>(kLow);  // also NaN: -inf cut
  q = std::min(q, kHigh);
  // step * q is exact; the loop makes sure the rounded comparison holds as written.
  while (q > kLow && !(bound.step * q + bound.margin < cut)) q -= 1.0;
  return static_cast<std::int16_t>(q);
}

}  // namespace morva::motif_scan
