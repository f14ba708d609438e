// The implementations of window scoring, portable and AVX2, full and pruned, which all give
// identical bits: every window's score that counts is summed in position order with separate
// additions, and pruning only skips windows that can change no result.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace morva::motif_scan {

// What one (PSSM, sequence) pair yields before it is stored.
struct WindowStats {
  double best = -std::numeric_limits<double>::infinity();  // highest non-NaN window score
  std::uint64_t hits = 0;                                  // windows scoring >= the threshold
  std::uint64_t summed = 0;  // windows summed in full; the others were skipped by pruning
};

// Folds `other` into `into`. Window scores are never -0.0 (a sum that starts at +0.0 cannot
// become -0.0 under round-to-nearest) and NaN never becomes `best`, so the maximum does not
// depend on the order in which partial results are folded.
inline void merge(WindowStats& into, const WindowStats& other) {
  if (other.best > into.best) into.best = other.best;
  into.hits += other.hits;
  into.summed += other.summed;
}

// Values per position of a scan table: A, C, G, T, N.
inline constexpr std::size_t kTableStride = 5;

// Windows scored per strip by the AVX2 path; a multiple of 16.
inline constexpr std::size_t kStripWindows = 2048;

// Widest PSSM the AVX2 path takes (its N counts are 32-bit); wider ones take the portable path.
inline constexpr std::size_t kMaxVectorWidth = std::size_t{1} << 31;

// Windows whose deficits the pruned AVX2 path computes in one go (see DeficitTable).
inline constexpr std::size_t kDeficitStrip = 4096;

// The bound of the pruned AVX2 path in bytes. Entry (j, code) is how many steps the table value
// lies below the maximum of position j, rounded down and capped at 255; a window's deficit is
// the saturating byte sum over its positions, so that its score is at most
// top - step * deficit (up to the margin, see deficit_cut). The step is a power of two chosen
// so that the cuts met in practice lie within 255 steps of the top; a cut further down cannot
// skip anything through these bytes and the 16-bit bound takes over.
struct DeficitTable {
  double step = 0.0;  // 0 until built
  double top = 0.0;   // sum of the position maxima plus the margin (PruneBound::rest[0])
  std::vector<std::uint8_t> values;  // 16 per position: A, C, G, T, then N repeated
};

// Scratch of the AVX2 path for PSSMs up to `width` wide: the permute index of every code of a
// strip and, per 16 codes, a running count of chunks that hold an N.
// The pruned path also keeps here, from one sequence to the next, its deficit table and how
// much it scores in full before it tries the bound again (see score_windows_pruned_avx2).
struct VectorScratch {
  explicit VectorScratch(std::size_t width)
      : lanes(kStripWindows + width - 1),
        chunks_with_n((kStripWindows + width - 1) / 16 + 2),
        deficits(kDeficitStrip + 256),
        clamped(kDeficitStrip + 32 + width),
        group_least(kDeficitStrip / 4 + 64) {}
  std::vector<std::uint64_t> lanes;
  std::vector<std::uint32_t> chunks_with_n;
  std::size_t full_blocks = 0;  // blocks still to score in full (16-bit bound)
  std::size_t full_run = 0;     // blocks to score in full after the next dense block
  DeficitTable table;
  std::vector<std::uint8_t> deficits;     // of the windows of one strip (and a joined rest)
  std::vector<std::uint8_t> clamped;      // the codes of that strip, each at most 4
  std::vector<std::uint8_t> group_least;  // the smallest deficits of each 128 of its windows
  std::size_t full_strips = 0;            // strips still to score in full (deficit bound)
  std::size_t full_strip_run = 0;         // strips to score in full after the next dense one
  std::size_t strips = 0;                 // strips bounded since the step was last set
  std::size_t overflows = 0;              // of those, strips whose cut lay beyond 255 steps
};

// Scores the n_codes - width + 1 windows of `codes` against the position-major `table`
// (width x 5 values). Requires 1 <= width <= n_codes. A code of 4 or more picks the N column.
WindowStats score_windows_scalar(const double* table, std::size_t width, const std::uint8_t* codes,
                                 std::size_t n_codes, double threshold);

// As score_windows_scalar, four windows per vector. Requires width <= kMaxVectorWidth, scratch
// made for at least this width, and a CPU with AVX2.
WindowStats score_windows_avx2(const double* table, std::size_t width, const std::uint8_t* codes,
                               std::size_t n_codes, double threshold, VectorScratch& scratch);

// Exact pruning. A window can be skipped once it provably changes neither result: an upper
// bound of its score is below the threshold and not above the best score seen so far in the
// sequence. The bound takes the most informative positions first (largest max - min), the
// others at their maxima, plus a margin that covers every rounding of the in-order float64 sum
// and of the bound itself; windows that are not skipped are summed exactly as without pruning,
// so results keep their bits whatever is skipped.
struct PruneBound {
  std::vector<std::size_t> order;  // positions, largest max - min first (ties by position)
  // rest[k], k = 0..width: sum of the maxima of positions order[k..width) plus the margin.
  std::vector<double> rest;
  // Covers every rounding of a window's in-order float64 sum and of the bounds built here.
  double margin = 0.0;
  // Sum of the column minima: no window scores below it, so a threshold at or below it leaves
  // (up to rounding) no window to skip and pruning would only cost time.
  double lowest = 0.0;
  // The table rounded up to multiples of `step` (a power of two), as int8 multiples, 16 per
  // position (A, C, G, T, then N repeated), for the vector bound: the score of a window is at
  // most step * (sum of its multiples) + margin. Empty when the table is too wide for 16-bit
  // sums of them.
  double step = 0.0;
  std::vector<std::int8_t> multiples;
};

// Widest table that gets the int8 multiples: sums of up to this many fit in int16.
inline constexpr std::size_t kMaxQuantizedWidth = 256;

// The largest sum q of multiples (clamped to int16) with step * q + margin below `cut`: windows
// whose sum is at most q can be skipped.
std::int16_t quantized_cut(const PruneBound& bound, double cut);

// Scores the windows starting at each of `starts` into `stats`, each summed in position order
// (four at a time, side by side).
void score_window_starts(const double* table, std::size_t width, const std::uint8_t* codes,
                         std::span<const std::size_t> starts, double threshold, WindowStats& stats);

// The bound of a position-major table, or nothing when one is not safe to use: an entry that
// is NaN or infinite, or values so large that a window's partial sums could overflow.
std::optional<PruneBound> make_prune_bound(const double* table, std::size_t width);

// Windows whose bound is below the cut are skipped: below the threshold and at most `best`.
inline double prune_cut(double threshold, double best) {
  return std::min(threshold, std::nextafter(best, std::numeric_limits<double>::infinity()));
}

// Windows scored in full at the start of a sequence, so that the running best (and with it the
// cut) rises before pruning begins.
inline constexpr std::size_t kSeedWindows = 16;

// As score_windows_scalar, with windows skipped by `bound` (made for this table). Requires a
// threshold that is not NaN.
WindowStats score_windows_pruned_scalar(const double* table, std::size_t width,
                                        const std::uint8_t* codes, std::size_t n_codes,
                                        double threshold, const PruneBound& bound);

// The smallest K in 0..=255 for which every window whose deficit is at least K scores below
// `cut`, or 256 when there is none.
int deficit_cut(const DeficitTable& table, double cut);

// Builds `into` for a position-major table and its bound with the given step.
void build_deficits(const double* table, std::size_t width, const PruneBound& bound, double step,
                    DeficitTable& into);

// The first step for `threshold`: the cuts met in practice lie below the threshold, at the best
// score of a sequence when that is lower; five times the larger of the threshold's distance to
// the top and a sixteenth of the score range covers them for log-odds matrices.
double first_deficit_step(const PruneBound& bound, double threshold);

// As score_windows_avx2, with windows skipped by the 16-bit bound of `bound`, block by block
// as the sequence is read. Requires a threshold that is not NaN.
WindowStats score_windows_streamed_avx2(const double* table, std::size_t width,
                                        const std::uint8_t* codes, std::size_t n_codes,
                                        double threshold, const PruneBound& bound,
                                        VectorScratch& scratch);

// As score_windows_avx2, with windows skipped by `bound` (made for this table). Requires a
// threshold that is not NaN. The deficits of a strip of windows come first; the window with
// the smallest one is scored, so that the cut starts at (nearly) the strip's best score, and
// only the windows whose deficit is below the cut are then summed. With `hits_only`, `best` is
// left incomplete and the cut stays at the threshold.
WindowStats score_windows_pruned_avx2(const double* table, std::size_t width,
                                      const std::uint8_t* codes, std::size_t n_codes,
                                      double threshold, const PruneBound& bound,
                                      VectorScratch& scratch, bool hits_only = false);

// Whether this CPU can run score_windows_avx2.
bool cpu_has_avx2();

}  // namespace morva::motif_scan
