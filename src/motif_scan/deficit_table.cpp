// The byte bound of the pruned AVX2 path: deficits below each position's maximum in whole steps,
// and the cut in those steps.
//
// Why it is safe. A window's in-order float64 score s is within the rounding the margin covers
// of the exact sum R of its entries (see make_prune_bound). Each byte e_j is at most
// fl(max_j - entry) / step, so step * e_j exceeds the exact max_j - entry by at most one
// rounding of that difference, and the saturating sum E of the bytes is at most their exact sum.
// Hence R <= sum max_j - step * E plus those roundings, and top = fl(sum max_j + margin) - step * K
// (step * K is exact), rounded once more, is below the cut while E >= K. All these roundings
// together are under 2 (width + 3) u mass, a small part of the margin (16 (width + 2) u mass).
#include <algorithm>
#include <cmath>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan {
namespace {

constexpr int kNoCut = 256;

}  // namespace

int deficit_cut(const DeficitTable& table, double cut) {
  const double steps = (table.top - cut) / table.step;
  if (!(steps < 300.0)) return kNoCut;  // also a NaN or -inf cut
  int k = static_cast<int>(std::max(0.0, std::floor(steps)));
  // fl(top - step * k) falls as k grows: move to the smallest k that is below the cut.
  while (k > 0 && table.top - table.step * (k - 1) < cut) --k;
  while (k < kNoCut && !(table.top - table.step * k < cut)) ++k;
  return k;
}

void build_deficits(const double* table, std::size_t width, const PruneBound& bound, double step,
                    DeficitTable& into) {
  into.step = step;
  into.top = bound.rest[0];
  into.values.assign(width * 16, 0);
  for (std::size_t j = 0; j < width; ++j) {
    const double* row = table + j * kTableStride;
    const double highest = *std::max_element(row, row + kTableStride);
    for (std::size_t slot = 0; slot < 16; ++slot) {
      const double below = highest - row[std::min<std::size_t>(slot, 4)];
      double steps = std::min(std::floor(below / step), 255.0);
      if (steps * step > below) steps -= 1.0;  // a quotient rounded up (subnormals)
      into.values[j * 16 + slot] = static_cast<std::uint8_t>(std::max(steps, 0.0));
    }
  }
}

double first_deficit_step(const PruneBound& bound, double threshold) {
  const double top = bound.rest[0];
  double span = (top - bound.lowest) / 16.0;
  if (top - threshold > span) span = top - threshold;  // false for a NaN difference
  // never a step so fine that the bytes of one position saturate for a rounding error
  span = std::max(span, bound.margin * 256.0);
  int exponent = 0;
  std::frexp(5.0 * span / 255.0, &exponent);
  return std::ldexp(1.0, exponent);
}

}  // namespace morva::motif_scan
