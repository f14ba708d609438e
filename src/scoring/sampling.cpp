// Set normalisers and control-gene draws.
#include "scoring/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "scoring/checked.hpp"

namespace morva::scoring {

double median_weight(std::span<const double> weights, std::size_t set) {
  const std::size_t n = weights.size();
  if (n == 0) fail_signed_index(-1, 0);  // the middle of nothing
  std::vector<double> sorted(weights.begin(), weights.end());
  if (n > 1) {
    for (std::size_t j = 0; j < n; ++j) {
      if (std::isnan(sorted[j])) {
        throw InternalFailure("gene set " + std::to_string(set) +
                              ": weights cannot be ordered (NaN at position " + std::to_string(j) +
                              " of the set)");
      }
    }
    // Stable, so that -0.0 and 0.0 (equal under <) keep their order and the median its sign.
    std::stable_sort(sorted.begin(), sorted.end());
  }
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
}

double set_norm(std::span<const double> weights, std::size_t set) {
  return static_cast<double>(weights.size()) * median_weight(weights, set);
}

}  // namespace morva::scoring
