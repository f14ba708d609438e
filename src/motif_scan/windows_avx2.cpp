// AVX2 window scoring of every window (see lanes_avx2.hpp for the lane layout): one vector
// addition per position, so each lane is one window summed in position order with the same
// roundings as the portable path. The blend costs as much as the rest together, so runs of 16
// windows whose codes hold no N skip it.
#include "motif_scan/window_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <algorithm>

#include "motif_scan/lanes_avx2.hpp"

namespace morva::motif_scan {
namespace avx2 {
namespace {

// Permute index of a base: the dword pair (2c, 2c + 1) selects double c of the row. For N every
// bit of the lane is set: the blend reads the sign bit, and whatever the permute picks from the
// low three bits of each dword is replaced.
//
// A worked example. The row of position j is the 4 doubles A, C, G, T, which the permute sees as
// 8 dwords: A is dwords 0 and 1, C 2 and 3, G 4 and 5, T 6 and 7. So the stored index (one
// 64-bit lane per code; high dword : low dword) is
//   A (0) -> 0x00000001'00000000   C (1) -> 0x00000003'00000002
//   G (2) -> 0x00000005'00000004   T (3) -> 0x00000007'00000006
//   N (4 or more) -> 0xFFFFFFFF'FFFFFFFF (sign bit set: the blend takes the row's N value)
// and lanes[k] holds the index of codes[k]. For codes A C G T N A and a PSSM of width 3, windows
// 0..3 share one vector: at position j the kernel loads lanes[j .. j + 3], so lane i holds the
// code at position j of window i:
//   j = 0: lanes[0..3] = A C G T   -> table[0][A], table[0][C], table[0][G], table[0][T]
//   j = 1: lanes[1..4] = C G T N   -> table[1][C], table[1][G], table[1][T], table[1][N]
//   j = 2: lanes[2..5] = G T N A   -> table[2][G], table[2][T], table[2][N], table[2][A]
// Lane i of the sum is window i's score, added j = 0, 1, 2 in that order as the portable path
// does: lane 1, for one, is table[0][C] + table[1][G] + table[2][T], the window starting at 1.
__attribute__((target("avx2"), always_inline)) inline __m256i lanes_of(__m256i codes) {
  const __m256i pair = _mm256_or_si256(_mm256_slli_epi64(codes, 1), _mm256_slli_epi64(codes, 33));
  const __m256i base = _mm256_or_si256(pair, _mm256_set1_epi64x(std::int64_t{1} << 32));
  return _mm256_or_si256(base, _mm256_cmpeq_epi64(codes, _mm256_set1_epi64x(4)));
}

}  // namespace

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

}  // namespace avx2

__attribute__((target("avx2"))) WindowStats score_windows_avx2(
    const double* table, std::size_t width, const std::uint8_t* codes, std::size_t n_codes,
    double threshold, VectorScratch& scratch) {
  const std::size_t n_windows = n_codes - width + 1;
  using namespace avx2;
  const __m256d threshold_vector = _mm256_set1_pd(threshold);
  VectorStats stats = empty_stats();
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
      if (group_has_n(chunks_with_n, start, width)) {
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
  result.summed = n_windows;
  return result;
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace morva::motif_scan

#else  // no AVX2 on this architecture: the portable kernels serve every call

namespace morva::motif_scan {

WindowStats score_windows_avx2(const double* table, std::size_t width, const std::uint8_t* codes,
                               std::size_t n_codes, double threshold, VectorScratch&) {
  return score_windows_scalar(table, width, codes, n_codes, threshold);
}

bool cpu_has_avx2() { return false; }

}  // namespace morva::motif_scan

#endif
