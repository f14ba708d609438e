// AVX2 window scoring: four neighbouring windows share one vector. For position j, the four
// codes of windows s..s+3 pick their table values with one dword permute of the row (A, C, G, T)
// and a blend with the broadcast N value, then one vector addition per position: each lane is
// one window summed in position order, with the same roundings as the portable path. The blend
// costs as much as the rest together, so runs of 16 windows whose codes hold no N skip it.
#include <immintrin.h>

#include <algorithm>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan {
namespace {

// Codes expanded per 16-code chunk, with a flag per chunk. The strips start at multiples of 16
// windows, so a run of 16 windows starts on a chunk boundary.
constexpr std::size_t kChunk = 16;

// Permute index of a base: the dword pair (2c, 2c + 1) selects double c of the row. For N every
// bit of the lane is set: the blend reads the sign bit, and whatever the permute picks from the
// low three bits of each dword is replaced.
__attribute__((target("avx2"), always_inline)) inline __m256i lanes_of(__m256i codes) {
  const __m256i pair = _mm256_or_si256(_mm256_slli_epi64(codes, 1), _mm256_slli_epi64(codes, 33));
  const __m256i base = _mm256_or_si256(pair, _mm256_set1_epi64x(std::int64_t{1} << 32));
  return _mm256_or_si256(base, _mm256_cmpeq_epi64(codes, _mm256_set1_epi64x(4)));
}

// lanes[k] = permute index of codes[k] for k < n (codes above 4 count as N);
// chunks_with_n[c] = number of chunks before chunk c that hold an N, for every chunk c up to and
// including the one after the last (modulo 2^32: exact for the short ranges it is asked about).
__attribute__((target("avx2"))) void expand_codes(const std::uint8_t* codes, std::size_t n,
                                                  std::uint64_t* lanes,
                                                  std::uint32_t* chunks_with_n) {
  const __m128i four = _mm_set1_epi8(4);
  std::uint32_t seen = 0;
  std::size_t chunk = 0;
  for (std::size_t k = 0; k < n; k += kChunk, ++chunk) {
    alignas(16) std::uint8_t tail[kChunk] = {};
    const std::uint8_t* source = codes + k;
    if (n - k < kChunk) {
      std::copy(codes + k, codes + n, tail);
      source = tail;
    }
    __m128i chunk_codes =
        _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), four);
    chunks_with_n[chunk] = seen;
    seen += _mm_movemask_epi8(_mm_cmpeq_epi8(chunk_codes, four)) != 0;
    const std::size_t in_chunk = std::min(kChunk, n - k);
    for (std::size_t first = 0; first < in_chunk; first += 4) {
      const __m256i four_lanes = lanes_of(_mm256_cvtepu8_epi64(chunk_codes));
      chunk_codes = _mm_srli_si128(chunk_codes, 4);
      if (in_chunk - first >= 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + k + first), four_lanes);
      } else {
        alignas(32) std::uint64_t rest[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(rest), four_lanes);
        std::copy(rest, rest + (in_chunk - first), lanes + k + first);
      }
    }
  }
  chunks_with_n[chunk] = seen;
}

// Table values of the four windows whose codes at position j start at `lane`; without N among
// those codes the permute alone picks them.
template <bool kMayHaveN>
__attribute__((target("avx2"), always_inline)) inline __m256d pick(__m256i row, __m256d n_value,
                                                                   const std::uint64_t* lane) {
  const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane));
  const __m256d base = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(row, index));
  if constexpr (!kMayHaveN) return base;
  return _mm256_blendv_pd(base, n_value, _mm256_castsi256_pd(index));
}

struct VectorStats {
  __m256d best;
  __m256i hits;
};

// Counts and keeps the maximum of four window scores. max_pd returns its second operand when
// either is NaN, so a NaN score never replaces the running best (which is never NaN).
__attribute__((target("avx2"), always_inline)) inline void take(VectorStats& stats, __m256d scores,
                                                                __m256d threshold) {
  const __m256d hit = _mm256_cmp_pd(scores, threshold, _CMP_GE_OQ);  // all ones is -1
  stats.hits = _mm256_sub_epi64(stats.hits, _mm256_castpd_si256(hit));
  stats.best = _mm256_max_pd(scores, stats.best);
}

// Scores windows start..start+15 (four vectors, so that four addition chains overlap).
template <bool kMayHaveN>
__attribute__((target("avx2"))) void score_16(const double* table, std::size_t width,
                                              const std::uint64_t* lanes, __m256d threshold,
                                              VectorStats& stats) {
  __m256d score0 = _mm256_setzero_pd(), score1 = _mm256_setzero_pd();
  __m256d score2 = _mm256_setzero_pd(), score3 = _mm256_setzero_pd();
  for (std::size_t j = 0; j < width; ++j) {
    const double* row_values = table + j * kTableStride;
    const __m256i row = _mm256_castpd_si256(_mm256_loadu_pd(row_values));
    const __m256d n_value = _mm256_broadcast_sd(row_values + 4);
    score0 = _mm256_add_pd(score0, pick<kMayHaveN>(row, n_value, lanes + j));
    score1 = _mm256_add_pd(score1, pick<kMayHaveN>(row, n_value, lanes + j + 4));
    score2 = _mm256_add_pd(score2, pick<kMayHaveN>(row, n_value, lanes + j + 8));
    score3 = _mm256_add_pd(score3, pick<kMayHaveN>(row, n_value, lanes + j + 12));
  }
  take(stats, score0, threshold);
  take(stats, score1, threshold);
  take(stats, score2, threshold);
  take(stats, score3, threshold);
}

// Scores windows start..start+3.
__attribute__((target("avx2"))) void score_4(const double* table, std::size_t width,
                                             const std::uint64_t* lanes, __m256d threshold,
                                             VectorStats& stats) {
  __m256d score = _mm256_setzero_pd();
  for (std::size_t j = 0; j < width; ++j) {
    const double* row_values = table + j * kTableStride;
    const __m256i row = _mm256_castpd_si256(_mm256_loadu_pd(row_values));
    const __m256d n_value = _mm256_broadcast_sd(row_values + 4);
    score = _mm256_add_pd(score, pick<true>(row, n_value, lanes + j));
  }
  take(stats, score, threshold);
}

__attribute__((target("avx2"))) WindowStats fold(const VectorStats& stats) {
  alignas(32) double best[4];
  alignas(32) std::int64_t hits[4];
  _mm256_store_pd(best, stats.best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(hits), stats.hits);
  WindowStats folded;
  for (int k = 0; k < 4; ++k) merge(folded, {best[k], static_cast<std::uint64_t>(hits[k])});
  return folded;
}

}  // namespace

__attribute__((target("avx2"))) WindowStats score_windows_avx2(
    const double* table, std::size_t width, const std::uint8_t* codes, std::size_t n_codes,
    double threshold, VectorScratch& scratch) {
  const std::size_t n_windows = n_codes - width + 1;
  const __m256d threshold_vector = _mm256_set1_pd(threshold);
  VectorStats stats{_mm256_set1_pd(-std::numeric_limits<double>::infinity()),
                    _mm256_setzero_si256()};
  WindowStats tail;
  std::uint64_t* lanes = scratch.lanes.data();
  std::uint32_t* chunks_with_n = scratch.chunks_with_n.data();
  // Strips keep the lane buffer small enough to stay in the first-level cache.
  for (std::size_t strip = 0; strip < n_windows; strip += kStripWindows) {
    const std::size_t strip_windows = std::min(kStripWindows, n_windows - strip);
    expand_codes(codes + strip, strip_windows + width - 1, lanes, chunks_with_n);
    std::size_t start = 0;
    for (; start + 16 <= strip_windows; start += 16) {
      // Windows start..start+15 read the codes start..start+15+width-1.
      const std::size_t last_chunk = (start + 15 + width - 1) / kChunk;
      if (chunks_with_n[last_chunk + 1] != chunks_with_n[start / kChunk]) {
        score_16<true>(table, width, lanes + start, threshold_vector, stats);
      } else {
        score_16<false>(table, width, lanes + start, threshold_vector, stats);
      }
    }
    for (; start + 4 <= strip_windows; start += 4) {
      score_4(table, width, lanes + start, threshold_vector, stats);
    }
    if (start < strip_windows) {
      merge(tail, score_windows_scalar(table, width, codes + strip + start,
                                       strip_windows - start + width - 1, threshold));
    }
  }
  WindowStats result = fold(stats);
  merge(result, tail);
  return result;
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace morva::motif_scan
