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
  if (score > stats.best) stats.best = score;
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
  for (; start < n_windows; ++start) {
    double score = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      score += table[j * kTableStride + column(codes[start + j])];
    }
    take(stats, score, threshold);
  }
  return stats;
}

}  // namespace morva::motif_scan
