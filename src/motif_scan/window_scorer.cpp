// The scan copy of one PSSM and the choice of the scoring path.
#include "motif_scan/window_scorer.hpp"

#include "common/errors.hpp"

namespace morva::motif_scan {

// Picks AVX2 only when the running CPU reports it, so a scorer built with this path never runs
// AVX2 code on a CPU without it.
ScorePath fastest_path() { return cpu_has_avx2() ? ScorePath::kAvx2 : ScorePath::kPortable; }

WindowScorer::WindowScorer(std::span<const double> block, std::size_t width, ScorePath path,
                           Pruning pruning)
    : width_(width), path_(path), table_(block.size()) {
  // Rejects a block that does not hold exactly five values per position: for width 3, 16 values
  // give 16 / 5 == 3 but a remainder of 1.
  check(block.size() / kTableStride == width && block.size() % kTableStride == 0,
        "scan table: block size does not match the width");
  for (std::size_t row = 0; row < kTableStride; ++row) {
    for (std::size_t j = 0; j < width; ++j) {
      // Transposes row-major into position-major: the value of row r at position j moves from r *
      // width + j to j * 5 + r, so T at position 0 of width 3 moves from 9 to 3.
      table_[j * kTableStride + row] = block[row * width + j];
    }
  }
  if (width > kMaxVectorWidth) path_ = ScorePath::kPortable;
  // The scratch exists only on the AVX2 path, which is the only one that dereferences it.
  if (path_ == ScorePath::kAvx2) scratch_.emplace(width);
  // The bound stays empty for tables with NaN, infinite or overflow-prone entries, and stats then
  // scores every window.
  if (pruning == Pruning::kOn) bound_ = make_prune_bound(table_.data(), width);
}

WindowStats WindowScorer::score(std::span<const std::uint8_t> codes, double threshold) {
  return stats(codes, threshold, false);
}

std::uint64_t WindowScorer::count_hits(std::span<const std::uint8_t> codes, double threshold) {
  // With hits_only the pruned AVX2 path leaves best incomplete, so only the hit count is returned.
  return stats(codes, threshold, true).hits;
}

WindowStats WindowScorer::stats(std::span<const std::uint8_t> codes, double threshold,
                                bool hits_only) {
  check(width_ >= 1 && width_ <= codes.size(), "scan table: window does not fit the sequence");
  // A NaN threshold is never reached and one at or below every window's lowest possible score
  // leaves nothing to skip: both are scanned in full.
  if (bound_ && threshold > bound_->lowest) {
    if (path_ == ScorePath::kAvx2) {
      return score_windows_pruned_avx2(table_.data(), width_, codes.data(), codes.size(), threshold,
                                       *bound_, *scratch_, hits_only);
    }
    return score_windows_pruned_scalar(table_.data(), width_, codes.data(), codes.size(), threshold,
                                       *bound_);
  }
  if (path_ == ScorePath::kAvx2) {
    return score_windows_avx2(table_.data(), width_, codes.data(), codes.size(), threshold,
                              *scratch_);
  }
  return score_windows_scalar(table_.data(), width_, codes.data(), codes.size(), threshold);
}

}  // namespace morva::motif_scan
