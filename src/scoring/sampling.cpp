// Set normalisers and control-gene draws.
#include "scoring/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "module/errors.hpp"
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
                              ": weights cannot be ordered (NaN at position " +
                              std::to_string(j) + " of the set)");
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

void draw_controls(std::span<const std::int32_t> genes, std::span<const double> weights,
                   std::span<const std::int64_t> knn_idx, std::uint64_t knn_k,
                   std::uint64_t n_cols, std::uint64_t n_ctrl_set, std::uint64_t seed,
                   std::vector<Draw>& draws) {
  if (n_ctrl_set == 0 || genes.empty()) return;
  if (knn_k == 0) throw InternalFailure("knn_k is 0: remainder by zero while drawing controls");
  MmixGenerator generator(seed);
  for (std::uint64_t c = 0; c < n_ctrl_set; ++c) {
    for (std::size_t k = 0; k < genes.size(); ++k) {
      const std::int32_t gene = genes[k];
      const std::uint64_t r = generator.next() % knn_k;
      if (gene < 0) fail_signed_index(gene, n_cols);
      std::uint64_t position = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(gene), knn_k, &position) ||
          __builtin_add_overflow(position, r, &position) || position >= knn_idx.size()) {
        fail_index(position, knn_idx.size());
      }
      const std::int64_t neighbour = knn_idx[position];
      if (neighbour < 0 || static_cast<std::uint64_t>(neighbour) >= n_cols) {
        fail_signed_index(neighbour, n_cols);
      }
      draws.push_back({static_cast<std::uint32_t>(c), neighbour, weights[k]});
    }
  }
}

}  // namespace morva::scoring
