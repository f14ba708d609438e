// The two implementations of window scoring, a portable one and an AVX2 one, which give
// identical bits: every window's score is summed in position order with separate additions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace morva::motif_scan {

// What one (PSSM, sequence) pair yields before it is stored.
struct WindowStats {
  double best = -std::numeric_limits<double>::infinity();  // highest non-NaN window score
  std::uint64_t hits = 0;                                  // windows scoring >= the threshold
};

// Folds `other` into `into`. Window scores are never -0.0 (a sum that starts at +0.0 cannot
// become -0.0 under round-to-nearest) and NaN never becomes `best`, so the maximum does not
// depend on the order in which partial results are folded.
inline void merge(WindowStats& into, const WindowStats& other) {
  if (other.best > into.best) into.best = other.best;
  into.hits += other.hits;
}

// Values per position of a scan table: A, C, G, T, N.
inline constexpr std::size_t kTableStride = 5;

// Windows scored per strip by the AVX2 path; a multiple of 16.
inline constexpr std::size_t kStripWindows = 2048;

// Widest PSSM the AVX2 path takes (its N counts are 32-bit); wider ones take the portable path.
inline constexpr std::size_t kMaxVectorWidth = std::size_t{1} << 31;

// Scratch of the AVX2 path for PSSMs up to `width` wide: the permute index of every code of a
// strip and, per 16 codes, a running count of chunks that hold an N.
struct VectorScratch {
  explicit VectorScratch(std::size_t width)
      : lanes(kStripWindows + width - 1), chunks_with_n((kStripWindows + width - 1) / 16 + 2) {}
  std::vector<std::uint64_t> lanes;
  std::vector<std::uint32_t> chunks_with_n;
};

// Scores the n_codes - width + 1 windows of `codes` against the position-major `table`
// (width x 5 values). Requires 1 <= width <= n_codes. A code of 4 or more picks the N column.
WindowStats score_windows_scalar(const double* table, std::size_t width, const std::uint8_t* codes,
                                 std::size_t n_codes, double threshold);

// As score_windows_scalar, four windows per vector. Requires width <= kMaxVectorWidth, scratch
// made for at least this width, and a CPU with AVX2.
WindowStats score_windows_avx2(const double* table, std::size_t width, const std::uint8_t* codes,
                               std::size_t n_codes, double threshold, VectorScratch& scratch);

// Whether this CPU can run score_windows_avx2.
bool cpu_has_avx2();

}  // namespace morva::motif_scan
