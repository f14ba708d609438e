// AVX2 window scoring with exact pruning by the 16-bit bound (see PruneBound), as the sequence
// is read; the deficit kernel hands strips over to it whose cut lies too far down. Blocks of 32
// windows get their bound side by side in 16-bit lanes: per position, one byte shuffle picks the
// int8 multiple of every window's code, and the sums are compared with the quantized cut. The few
// windows that the bound cannot skip are summed exactly, in position order, four at a time; a block
// where many survive (a loose threshold) is scored in full, and so are the blocks after it for a
// while.
#include "motif_scan/window_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>

namespace morva::motif_scan {
namespace {

constexpr std::size_t kBlock = 32;

// A block with more survivors than this is "dense": pruning does not pay there. The blocks
// after a dense one are scored in full, first kFirstFullRun of them, twice as many after each
// further dense block up to kLongestFullRun, so that a threshold where nothing can be skipped
// costs a bound only every so often. The run carries over from one sequence to the next.
constexpr int kDenseBlock = 8;
constexpr std::size_t kFirstFullRun = 4;
constexpr std::size_t kLongestFullRun = 256;

// Bit k set for window k of the 32 starting at `codes` whose bound exceeds the quantized cut:
// those may change a result and are scored exactly.
__attribute__((target("avx2"))) std::uint32_t block_survivors(const std::int8_t* multiples,
                                                              std::size_t width,
                                                              const std::uint8_t* codes,
                                                              __m256i cut) {
  const __m256i four = _mm256_set1_epi8(4);
  __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
  for (std::size_t j = 0; j < width; ++j) {
    const __m256i code =
        _mm256_min_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + j)), four);
    const __m256i row = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(multiples + j * 16)));
    const __m256i picked = _mm256_shuffle_epi8(row, code);
    low = _mm256_add_epi16(low, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(picked)));
    high = _mm256_add_epi16(high, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(picked, 1)));
  }
  // packs interleaves the 128-bit halves; the permute puts windows 0..31 back in order.
  const __m256i packed =
      _mm256_packs_epi16(_mm256_cmpgt_epi16(low, cut), _mm256_cmpgt_epi16(high, cut));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(packed, 0xD8)));
}

}  // namespace

__attribute__((target("avx2"))) WindowStats score_windows_streamed_avx2(
    const double* table, std::size_t width, const std::uint8_t* codes, std::size_t n_codes,
    double threshold, const PruneBound& bound, VectorScratch& scratch) {
  const std::size_t n_windows = n_codes - width + 1;
  if (bound.multiples.empty() || n_windows < kSeedWindows + kBlock) {
    return score_windows_avx2(table, width, codes, n_codes, threshold, scratch);
  }
  // Scores windows first..last-1 in full.
  const auto score_all = [&](WindowStats& stats, std::size_t first, std::size_t last) {
    merge(stats, score_windows_avx2(table, width, codes + first, last - first + width - 1,
                                    threshold, scratch));
  };
  WindowStats stats;
  std::size_t done = 0;
  if (scratch.full_blocks == 0) {
    score_all(stats, 0, kSeedWindows);
    done = kSeedWindows;
  }
  double cut_best = stats.best;  // the best score the cut was made for
  __m256i cut = _mm256_set1_epi16(quantized_cut(bound, prune_cut(threshold, cut_best)));

  std::array<std::size_t, kBlock + 4> pending;  // survivors waiting for their exact sum
  std::size_t n_pending = 0;
  const auto score_pending = [&](std::size_t count) {
    score_window_starts(table, width, codes, std::span(pending.data(), count), threshold, stats);
    std::copy(pending.begin() + count, pending.begin() + n_pending, pending.begin());
    n_pending -= count;
  };

  while (done < n_windows) {
    if (scratch.full_blocks > 0) {
      const std::size_t blocks =
          std::min(scratch.full_blocks, (n_windows - done + kBlock - 1) / kBlock);
      const std::size_t last = std::min(n_windows, done + blocks * kBlock);
      score_all(stats, done, last);
      scratch.full_blocks -= blocks;
      done = last;
    } else {
      // The last block overlaps the one before it; windows already done are masked off.
      const std::size_t start = std::min(done, n_windows - kBlock);
      std::uint32_t survivors = block_survivors(bound.multiples.data(), width, codes + start, cut);
      survivors &= ~std::uint32_t{0} << (done - start);
      if (std::popcount(survivors) > kDenseBlock) {
        score_all(stats, done, start + kBlock);
        scratch.full_run = std::clamp(2 * scratch.full_run, kFirstFullRun, kLongestFullRun);
        scratch.full_blocks = scratch.full_run;
      } else {
        scratch.full_run = 0;
        for (; survivors != 0; survivors &= survivors - 1) {
          pending[n_pending++] = start + static_cast<std::size_t>(std::countr_zero(survivors));
        }
        if (n_pending >= 4) score_pending(n_pending / 4 * 4);
      }
      done = start + kBlock;
    }
    if (stats.best != cut_best) {
      cut_best = stats.best;
      cut = _mm256_set1_epi16(quantized_cut(bound, prune_cut(threshold, cut_best)));
    }
  }
  score_pending(n_pending);
  return stats;
}

}  // namespace morva::motif_scan

#else  // no AVX2 on this architecture: the portable kernel serves every call

namespace morva::motif_scan {

WindowStats score_windows_streamed_avx2(const double* table, std::size_t width,
                                        const std::uint8_t* codes, std::size_t n_codes,
                                        double threshold, const PruneBound& bound, VectorScratch&) {
  return score_windows_pruned_scalar(table, width, codes, n_codes, threshold, bound);
}

}  // namespace morva::motif_scan

#endif
