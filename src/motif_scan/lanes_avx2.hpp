// Building blocks of the AVX2 window kernels, shared by the full and the pruned scan: four
// neighbouring windows share one vector. For position j, the four codes of windows s..s+3 pick
// their table values with one dword permute of the row (A, C, G, T) and a blend with the
// broadcast N value; each lane is one window. Include only from x86 sources.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan::avx2 {

// Codes expanded per 16-code chunk, with a flag per chunk. The strips start at multiples of 16
// windows, so a run of 16 windows starts on a chunk boundary.
inline constexpr std::size_t kChunk = 16;

// lanes[k] = permute index of codes[k] for k < n (codes above 4 count as N);
// chunks_with_n[c] = number of chunks before chunk c that hold an N, for every chunk c up to and
// including the one after the last (modulo 2^32: exact for the short ranges it is asked about).
void expand_codes(const std::uint8_t* codes, std::size_t n, std::uint64_t* lanes,
                  std::uint32_t* chunks_with_n);

// Whether windows start..start+15 of a strip (codes start..start+15+width-1) hold an N.
inline bool group_has_n(const std::uint32_t* chunks_with_n, std::size_t start, std::size_t width) {
  const std::size_t last_chunk = (start + 15 + width - 1) / kChunk;
  return chunks_with_n[last_chunk + 1] != chunks_with_n[start / kChunk];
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

// The four values A, C, G, T of one table position, as a permute source, and its N value.
__attribute__((target("avx2"), always_inline)) inline __m256i row_of(const double* row_values) {
  return _mm256_castpd_si256(_mm256_loadu_pd(row_values));
}

struct VectorStats {
  __m256d best;
  __m256i hits;
};

__attribute__((target("avx2"), always_inline)) inline VectorStats empty_stats() {
  return {_mm256_set1_pd(-std::numeric_limits<double>::infinity()), _mm256_setzero_si256()};
}

// Counts and keeps the maximum of four window scores. max_pd returns its second operand when
// either is NaN, so a NaN score never replaces the running best (which is never NaN).
__attribute__((target("avx2"), always_inline)) inline void take(VectorStats& stats, __m256d scores,
                                                                __m256d threshold) {
  const __m256d hit = _mm256_cmp_pd(scores, threshold, _CMP_GE_OQ);  // all ones is -1
  stats.hits = _mm256_sub_epi64(stats.hits, _mm256_castpd_si256(hit));
  stats.best = _mm256_max_pd(scores, stats.best);
}

// Scores windows start..start+15 (four vectors, so that four addition chains overlap), each
// summed in position order.
template <bool kMayHaveN>
__attribute__((target("avx2"))) inline void score_16(const double* table, std::size_t width,
                                                     const std::uint64_t* lanes, __m256d threshold,
                                                     VectorStats& stats) {
  __m256d score0 = _mm256_setzero_pd(), score1 = _mm256_setzero_pd();
  __m256d score2 = _mm256_setzero_pd(), score3 = _mm256_setzero_pd();
  for (std::size_t j = 0; j < width; ++j) {
    const double* row_values = table + j * kTableStride;
    const __m256i row = row_of(row_values);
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

// Scores windows start..start+3, summed in position order.
__attribute__((target("avx2"))) inline void score_4(const double* table, std::size_t width,
                                                    const std::uint64_t* lanes, __m256d threshold,
                                                    VectorStats& stats) {
  __m256d score = _mm256_setzero_pd();
  for (std::size_t j = 0; j < width; ++j) {
    const double* row_values = table + j * kTableStride;
    score = _mm256_add_pd(
        score, pick<true>(row_of(row_values), _mm256_broadcast_sd(row_values + 4), lanes + j));
  }
  take(stats, score, threshold);
}

// Highest of the four lanes.
__attribute__((target("avx2"))) inline double lane_max(__m256d values) {
  __m128d half = _mm_max_pd(_mm256_castpd256_pd128(values), _mm256_extractf128_pd(values, 1));
  return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
}

__attribute__((target("avx2"))) inline WindowStats fold(const VectorStats& stats) {
  alignas(32) double best[4];
  alignas(32) std::int64_t hits[4];
  _mm256_store_pd(best, stats.best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(hits), stats.hits);
  WindowStats folded;
  for (int k = 0; k < 4; ++k) merge(folded, {best[k], static_cast<std::uint64_t>(hits[k])});
  return folded;
}

}  // namespace morva::motif_scan::avx2
