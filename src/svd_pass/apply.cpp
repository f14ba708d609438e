#include "svd_pass/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace morva::svd_pass {
namespace {

// out[j] += dense[j] * v for j < k: each product rounded, then added (no fused multiply-add;
// the build forbids contraction). Columns are independent, so the loop may be vectorised; it is
// inlined into each target clone of apply_entries.
[[gnu::always_inline]] inline void add_scaled(double* __restrict out,
                                              const double* __restrict dense, double v,
                                              std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) out[j] = out[j] + dense[j] * v;
}

[[noreturn]] void fail_output_row(std::uint64_t row, RowRange owned, std::size_t out_rows) {
  throw InternalFailure("output row " + std::to_string(row) + " outside the owned rows [" +
                        std::to_string(owned.lo) + ", " + std::to_string(owned.hi) +
                        ") of an output of " + std::to_string(out_rows) + " rows");
}

// The rows of the entry this many places ahead are asked for early: an entry's output and dense
// rows are spread over arrays larger than the caches, and waiting for them is most of an entry's
// time, while the multiply-adds themselves take a few nanoseconds.
constexpr std::size_t kPrefetchAhead = 8;

// Asks for every cache line of `bytes` bytes from `row` (for writing when `write`).
template <int Write>
[[gnu::always_inline]] inline void prefetch_row(const double* row, std::size_t bytes) {
  const char* at = reinterpret_cast<const char*>(row);
  for (std::size_t offset = 0; offset < bytes; offset += 64) {
    __builtin_prefetch(at + offset, Write);
  }
}

template <class V>
[[gnu::always_inline]] inline void apply_values(const Product& product, const Entry<V>* entry,
                                                std::size_t begin, std::size_t end,
                                                RowRange owned) {
  const std::size_t k = product.k;
  const double* const dense = product.dense.data();
  double* const out = product.out;
  // Rows at or past the output's end are outside whatever the range says.
  const std::uint64_t hi = std::min<std::uint64_t>(owned.hi, product.out_rows);
  const std::size_t row_bytes = k * sizeof(double);
  for (std::size_t p = begin; p < end; ++p) {
    if (p + kPrefetchAhead < end) {
      const Entry<V>& ahead = entry[p + kPrefetchAhead];
      prefetch_row<0>(dense + std::size_t{ahead.dense_row} * k, row_bytes);
      prefetch_row<1>(out + std::size_t{ahead.out_row} * k, row_bytes);
    }
    const Entry<V> at = entry[p];
    const std::uint64_t row = at.out_row;
    if (row < owned.lo || row >= hi) fail_output_row(row, owned, product.out_rows);
    add_scaled(out + row * k, dense + std::size_t{at.dense_row} * k, static_cast<double>(at.value),
               k);
  }
}

}  // namespace

// On x86-64 compiled for AVX2 and for the baseline, picked at load time; both give the same bits
// (no contraction either way). Other architectures build the one portable version, and so does
// a ThreadSanitizer build: the loader runs the clones' resolver before the sanitizer's runtime is
// linked in, and the instrumented resolver would jump through an empty slot.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define MORVA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MORVA_AVX2_CLONES
#endif

MORVA_AVX2_CLONES void apply_entries(const Product& product, const Bucketed& entries,
                                     std::size_t begin, std::size_t end, RowRange owned) {
  const std::size_t size = entries.size();
  if (end > size) fail_index(end - 1, size);
  if (begin >= end) return;
  if (entries.is_f32) {
    apply_values(product, entries.f32.data(), begin, end, owned);
  } else {
    apply_values(product, entries.f64.data(), begin, end, owned);
  }
}

}  // namespace morva::svd_pass
