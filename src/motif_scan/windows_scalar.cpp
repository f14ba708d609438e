// Portable window scoring: four windows at a time in separate accumulators, so the additions
// of neighbouring windows overlap while each window keeps its own position order.
#include <algorithm>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan {
namespace {

// Column of a code in a scan table row: its base, or the N column for 4 and above.
inline std::size_t column(std::uint8_t code) { return std::min<std::size_t>(code, 4); }

inline void take(WindowStats& stats, double score, double threshold) {
  if (score >= threshold) ++stats.hits;  // false for a NaN score or threshold
  ++stats.summed;
  if (score > stats.best) stats.best = score;
}

// The in-order score of the window at `window`.
inline double window_score(const double* table, std::size_t width, const std::uint8_t* window) {
  double score = 0.0;
  for (std::size_t j = 0; j < width; ++j) score += table[j * kTableStride + column(window[j])];
  return score;
}

// Whether the bound of the window at `window` falls below `cut` at some stage.
inline bool skippable(const double* table, const PruneBound& bound, const std::uint8_t* window,
                      double cut) {
  double partial = 0.0;
  for (std::size_t k = 0; k < bound.order.size(); ++k) {
    const std::size_t j = bound.order[k];
    partial += table[j * kTableStride + column(window[j])];
    if (partial + bound.rest[k + 1] < cut) return true;
  }
  return false;
}

}  // namespace

WindowStats score_windows_scalar(const double* table, std::size_t width, const std::uint8_t* codes,
                                 std::size_t n_codes, double threshold) {
  WindowStats stats;
  const std::size_t n_windows = n_codes - width + 1;
  std::size_t start = 0;
  for (; start + 4 <= n_windows; start += 4) {
    const std::uint8_t* window = codes + start;
    double score0 = 0.0, score1 = 0.0, score2 = 0.0, score3 = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      const double* row = table + j * kTableStride;
      score0 += row[column(window[j])];
      score1 += row[column(window[j + 1])];
      score2 += row[column(window[j + 2])];
      score3 += row[column(window[j + 3])];
    }
    take(stats, score0, threshold);
    take(stats, score1, threshold);
    take(stats, score2, threshold);
    take(stats, score3, threshold);
  }
  for (; start < n_windows; ++start)
    take(stats, window_score(table, width, codes + start), threshold);
  return stats;
}

WindowStats score_windows_pruned_scalar(const double* table, std::size_t width,
                                        const std::uint8_t* codes, std::size_t n_codes,
                                        double threshold, const PruneBound& bound) {
  const std::size_t n_windows = n_codes - width + 1;
  const std::size_t seeded = std::min(n_windows, kSeedWindows);
  WindowStats stats = score_windows_scalar(table, width, codes, seeded + width - 1, threshold);
  double cut = prune_cut(threshold, stats.best);
  for (std::size_t start = seeded; start < n_windows; ++start) {
    if (skippable(table, bound, codes + start, cut)) continue;
    take(stats, window_score(table, width, codes + start), threshold);
    cut = prune_cut(threshold, stats.best);
  }
  return stats;
}

void score_window_starts(const double* table, std::size_t width, const std::uint8_t* codes,
                         std::span<const std::size_t> starts, double threshold,
                         WindowStats& stats) {
  std::size_t k = 0;
  for (; k + 4 <= starts.size(); k += 4) {
    const std::uint8_t* w0 = codes + starts[k];
    const std::uint8_t* w1 = codes + starts[k + 1];
    const std::uint8_t* w2 = codes + starts[k + 2];
    const std::uint8_t* w3 = codes + starts[k + 3];
    double score0 = 0.0, score1 = 0.0, score2 = 0.0, score3 = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      const double* row = table + j * kTableStride;
      score0 += row[column(w0[j])];
      score1 += row[column(w1[j])];
      score2 += row[column(w2[j])];
      score3 += row[column(w3[j])];
    }
    take(stats, score0, threshold);
    take(stats, score1, threshold);
    take(stats, score2, threshold);
    take(stats, score3, threshold);
  }
  for (; k < starts.size(); ++k)
    take(stats, window_score(table, width, codes + starts[k]), threshold);
}

}  // namespace morva::motif_scan
