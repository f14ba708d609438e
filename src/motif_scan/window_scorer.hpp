// Scoring of one PSSM against sequences: its position-major scan copy, the scratch of the
// vector path, and the choice between the portable and the AVX2 path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan {

enum class ScorePath { kPortable, kAvx2 };

// Whether windows that provably change no result may be skipped (see PruneBound). Either way
// the results are the same bits; kOff scores every window.
enum class Pruning { kOn, kOff };

// The fastest path this CPU runs; both give identical bits.
ScorePath fastest_path();

class WindowScorer {
 public:
  // Copies `block` (5 x width values, rows A, C, G, T, N) into a position-major table: the five
  // values of position j side by side, so that scoring a window walks the table forward.
  // Requires block.size() == 5 * width; `path` must be one this CPU runs (a PSSM too wide for
  // the AVX2 path takes the portable one). With Pruning::kOn it also builds the pruning bound,
  // when the table allows one.
  WindowScorer(std::span<const double> block, std::size_t width, ScorePath path,
               Pruning pruning = Pruning::kOn);

  // Best score and hit count over all windows of `codes`. Requires 1 <= width <= codes.size().
  WindowStats score(std::span<const std::uint8_t> codes, double threshold);

  // The hit count of score(codes, threshold), without the best score: the pruned path then
  // skips every window below the threshold, whatever the best.
  std::uint64_t count_hits(std::span<const std::uint8_t> codes, double threshold);

 private:
  WindowStats stats(std::span<const std::uint8_t> codes, double threshold, bool hits_only);

  std::size_t width_;
  ScorePath path_;
  std::vector<double> table_;
  std::optional<VectorScratch> scratch_;  // for the AVX2 path only
  std::optional<PruneBound> bound_;       // absent: every window is scored
};

}  // namespace morva::motif_scan
