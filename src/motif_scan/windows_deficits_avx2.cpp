// AVX2 window scoring with exact pruning by byte deficits (see DeficitTable), strip by strip:
// first the deficit of every window of the strip, 32 windows per vector (one byte shuffle and
// one saturating add per position); then the window with the smallest deficit is scored, which
// lifts the cut to (nearly) the strip's best score at once; then only the windows whose deficit
// is below the cut are summed exactly, in position order, four at a time. The best is a maximum
// and the hit count a count, so the order in which windows are scored changes no bit.
#include "motif_scan/window_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>

namespace morva::motif_scan {
namespace {

constexpr std::size_t kBlock = 32;
constexpr std::size_t kGroup = 4 * kBlock;
// A strip where more than this share of windows survive the first cut is scored in full, and
// so are the strips after it for a while (doubling, as in the 16-bit kernel), so that a loose
// threshold costs deficits only every so often.
constexpr std::size_t kDenseShare = 8;  // survivors > windows / kDenseShare
constexpr std::size_t kFirstFullRun = 2;
constexpr std::size_t kLongestFullRun = 64;
// The step doubles when more than one strip in kOverflowShare had its cut beyond 255 steps.
constexpr std::size_t kOverflowShare = 32;
// Windows with the smallest deficit scored before the sweep.
constexpr std::size_t kSeeds = 4;

__attribute__((target("avx2"), always_inline)) inline __m256i load32(const std::uint8_t* bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// clamped[k] = min(codes[k], 4) for k < n: every code above 4 reads as N, as in the exact sums.
__attribute__((target("avx2"))) void clamp_codes(const std::uint8_t* codes, std::size_t n,
                                                 std::uint8_t* clamped) {
  std::size_t k = 0;
  for (; k + kBlock <= n; k += kBlock) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(clamped + k),
                        _mm256_min_epu8(load32(codes + k), _mm256_set1_epi8(4)));
  }
  if (k < n) {  // n >= kBlock: the last block overlaps the one before it
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(clamped + n - kBlock),
                        _mm256_min_epu8(load32(codes + n - kBlock), _mm256_set1_epi8(4)));
  }
}

// The smallest of the 32 bytes of `v`.
__attribute__((target("avx2"))) std::uint8_t smallest_byte(__m256i v) {
  __m128i low = _mm_min_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  low = _mm_min_epu8(low, _mm_srli_si128(low, 8));
  low = _mm_min_epu8(low, _mm_srli_si128(low, 4));
  low = _mm_min_epu8(low, _mm_srli_si128(low, 2));
  low = _mm_min_epu8(low, _mm_srli_si128(low, 1));
  return static_cast<std::uint8_t>(_mm_cvtsi128_si32(low));
}

__attribute__((target("avx2"), always_inline)) inline __m256i row_at(const std::uint8_t* values,
                                                                     std::size_t j) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + j * 16)));
}

// deficits[s] for every window s < n_windows (at least kBlock) of `codes` (each at most 4), and
// 0xFF after them up to the next multiple of kBlock, so that the sweeps read whole blocks.
// Returns the smallest deficit.
__attribute__((target("avx2"))) std::uint8_t strip_deficits(const std::uint8_t* values,
                                                            std::size_t width,
                                                            const std::uint8_t* codes,
                                                            std::size_t n_windows,
                                                            std::uint8_t* deficits) {
  __m256i least = _mm256_set1_epi8(static_cast<char>(0xFF));
  const auto store = [&](std::size_t at, __m256i sum) __attribute__((target("avx2"))) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(deficits + at), sum);
    least = _mm256_min_epu8(least, sum);
  };
  std::size_t start = 0;
  // four blocks share each row
  for (; start + 4 * kBlock <= n_windows; start += 4 * kBlock) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    const std::uint8_t* at = codes + start;
    for (std::size_t j = 0; j < width; ++j) {
      const __m256i row = row_at(values, j);
      s0 = _mm256_adds_epu8(s0, _mm256_shuffle_epi8(row, load32(at + j)));
      s1 = _mm256_adds_epu8(s1, _mm256_shuffle_epi8(row, load32(at + kBlock + j)));
      s2 = _mm256_adds_epu8(s2, _mm256_shuffle_epi8(row, load32(at + 2 * kBlock + j)));
      s3 = _mm256_adds_epu8(s3, _mm256_shuffle_epi8(row, load32(at + 3 * kBlock + j)));
    }
    store(start, s0);
    store(start + kBlock, s1);
    store(start + 2 * kBlock, s2);
    store(start + 3 * kBlock, s3);
  }
  while (start < n_windows) {
    // The last block overlaps the one before it and rewrites the same values there.
    const std::size_t at = std::min(start, n_windows - kBlock);
    __m256i sum = _mm256_setzero_si256();
    for (std::size_t j = 0; j < width; ++j) {
      sum = _mm256_adds_epu8(sum, _mm256_shuffle_epi8(row_at(values, j), load32(codes + at + j)));
    }
    store(at, sum);
    start = at + kBlock;
  }
  std::fill(deficits + n_windows, deficits + (n_windows + kGroup - 1) / kGroup * kGroup, 0xFF);
  return smallest_byte(least);
}

// group_least[g], lane k: the smallest deficit of windows 128 g + 32 i + k, i = 0..3, so that
// the sweeps pass over a group whose deficits are all too large in one comparison.
__attribute__((target("avx2"))) void group_minima(const std::uint8_t* deficits,
                                                  std::size_t n_windows,
                                                  std::uint8_t* group_least) {
  for (std::size_t at = 0, g = 0; at < n_windows; at += kGroup, ++g) {
    const __m256i low = _mm256_min_epu8(
        _mm256_min_epu8(load32(deficits + at), load32(deficits + at + kBlock)),
        _mm256_min_epu8(load32(deficits + at + 2 * kBlock), load32(deficits + at + 3 * kBlock)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(group_least + g * kBlock), low);
  }
}

// Bit k set for window `at + k` whose deficit is below `below` (1..=255).
__attribute__((target("avx2"), always_inline)) inline std::uint32_t below_mask(
    const std::uint8_t* deficits, std::size_t at, int below) {
  const __m256i d = load32(deficits + at);
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(below - 1));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, limit), d)));
}

// One strip: windows first..first+n_windows-1 of `codes`, folded into `stats`.
__attribute__((target("avx2"))) void score_strip(const double* table, std::size_t width,
                                                 const std::uint8_t* codes, std::size_t n_windows,
                                                 double threshold, const PruneBound& bound,
                                                 VectorScratch& scratch, bool hits_only,
                                                 WindowStats& stats) {
  const DeficitTable& deficit_table = scratch.table;
  std::uint8_t* deficits = scratch.deficits.data();
  const auto cut_of = [&](double best) {
    return deficit_cut(deficit_table, hits_only ? threshold : prune_cut(threshold, best));
  };
  clamp_codes(codes, n_windows + width - 1, scratch.clamped.data());
  const std::uint8_t least = strip_deficits(deficit_table.values.data(), width,
                                            scratch.clamped.data(), n_windows, deficits);
  ++scratch.strips;
  std::uint8_t* group_least = scratch.group_least.data();
  group_minima(deficits, n_windows, group_least);

  // The windows with the smallest deficit, scored apart so that a cut too far down for the
  // bytes drops them with the strip's own result.
  WindowStats seeded = stats;
  std::array<std::size_t, kSeeds> seeds;
  std::size_t n_seeds = 0;
  if (!hits_only && least < cut_of(stats.best)) {
    for (std::size_t at = 0; at < n_windows && n_seeds < kSeeds; at += kBlock) {
      if (at % kGroup == 0 && below_mask(group_least, at / kGroup * kBlock, least + 1) == 0) {
        at += kGroup - kBlock;
        continue;
      }
      std::uint32_t mask = below_mask(deficits, at, least + 1);
      if (n_windows - at < kBlock) mask &= (std::uint32_t{1} << (n_windows - at)) - 1;
      for (; mask != 0 && n_seeds < kSeeds; mask &= mask - 1) {
        seeds[n_seeds++] = at + static_cast<std::size_t>(std::countr_zero(mask));
      }
    }
    score_window_starts(table, width, codes, std::span(seeds.data(), n_seeds), threshold, seeded);
  }
  double cut_best = seeded.best;  // the best the cut was made for
  int cut = cut_of(cut_best);
  if (cut > 255) {
    ++scratch.overflows;
    merge(stats, score_windows_streamed_avx2(table, width, codes, n_windows + width - 1, threshold,
                                             bound, scratch));
    return;
  }
  stats = seeded;
  if (cut == 0) return;  // the top itself is below the cut
  // Scored already. A seed stays in its group's minimum: that only costs a look at the group.
  for (std::size_t k = 0; k < n_seeds; ++k) deficits[seeds[k]] = 0xFF;

  std::array<std::size_t, kBlock + 4> pending;  // survivors waiting for their exact sum
  std::size_t n_pending = 0;
  const auto score_pending = [&](std::size_t count) {
    score_window_starts(table, width, codes, std::span(pending.data(), count), threshold, stats);
    std::copy(pending.begin() + count, pending.begin() + n_pending, pending.begin());
    n_pending -= count;
    if (!hits_only && stats.best != cut_best) {
      cut_best = stats.best;
      cut = std::max(cut_of(cut_best), 1);  // 1 keeps below_mask valid, and is safe
    }
  };
  std::size_t survived = 0;
  for (std::size_t at = 0; at < n_windows; at += kBlock) {
    if (at % kGroup == 0 && below_mask(group_least, at / kGroup * kBlock, cut) == 0) {
      at += kGroup - kBlock;
      continue;
    }
    std::uint32_t survivors = below_mask(deficits, at, cut);
    survived += static_cast<std::size_t>(std::popcount(survivors));
    if (survived > n_windows / kDenseShare) {
      // Many survive: the rest of the strip is summed in full, around the seeds.
      score_pending(n_pending);
      std::sort(seeds.begin(), seeds.begin() + n_seeds);
      std::size_t from = at;
      for (std::size_t k = 0; k <= n_seeds; ++k) {
        const std::size_t to = k < n_seeds ? seeds[k] : n_windows;
        if (to < from) continue;
        if (to > from) {
          merge(stats, score_windows_avx2(table, width, codes + from, to - from + width - 1,
                                          threshold, scratch));
        }
        from = to + 1;
      }
      scratch.full_strip_run =
          std::clamp(2 * scratch.full_strip_run, kFirstFullRun, kLongestFullRun);
      scratch.full_strips = scratch.full_strip_run;
      return;
    }
    for (; survivors != 0; survivors &= survivors - 1) {
      pending[n_pending++] = at + static_cast<std::size_t>(std::countr_zero(survivors));
    }
    if (n_pending >= 4) score_pending(n_pending / 4 * 4);
  }
  score_pending(n_pending);
  scratch.full_strip_run = 0;
}

}  // namespace

__attribute__((target("avx2"))) WindowStats score_windows_pruned_avx2(
    const double* table, std::size_t width, const std::uint8_t* codes, std::size_t n_codes,
    double threshold, const PruneBound& bound, VectorScratch& scratch, bool hits_only) {
  const std::size_t n_windows = n_codes - width + 1;
  if (bound.multiples.empty() || n_windows < kBlock) {
    return score_windows_avx2(table, width, codes, n_codes, threshold, scratch);
  }
  DeficitTable& deficit_table = scratch.table;
  if (deficit_table.step == 0.0) {
    build_deficits(table, width, bound, first_deficit_step(bound, threshold), deficit_table);
  } else if (scratch.strips >= kOverflowShare &&
             scratch.overflows * kOverflowShare > scratch.strips) {
    build_deficits(table, width, bound, 2.0 * deficit_table.step, deficit_table);
    scratch.strips = scratch.overflows = 0;
  }
  WindowStats stats;
  for (std::size_t first = 0; first < n_windows;) {
    std::size_t strip = std::min(kDeficitStrip, n_windows - first);
    // a short rest joins the strip before it, so that every strip holds a whole block
    if (n_windows - first - strip < kBlock) strip = n_windows - first;
    const std::uint8_t* strip_codes = codes + first;
    if (scratch.full_strips > 0) {
      --scratch.full_strips;
      merge(stats,
            score_windows_avx2(table, width, strip_codes, strip + width - 1, threshold, scratch));
    } else {
      score_strip(table, width, strip_codes, strip, threshold, bound, scratch, hits_only, stats);
    }
    first += strip;
  }
  return stats;
}

}  // namespace morva::motif_scan

#else  // no AVX2 on this architecture: the portable kernel serves every call

namespace morva::motif_scan {

WindowStats score_windows_pruned_avx2(const double* table, std::size_t width,
                                      const std::uint8_t* codes, std::size_t n_codes,
                                      double threshold, const PruneBound& bound, VectorScratch&,
                                      bool) {
  return score_windows_pruned_scalar(table, width, codes, n_codes, threshold, bound);
}

}  // namespace morva::motif_scan

#endif
