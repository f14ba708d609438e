#include "svd_pass/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace morva::svd_pass {
namespace {

// Doubles handled as one value: four, which the AVX2 clone keeps in one register and the
// baseline in two, and eight for the AVX-512 version (a row of k = 64 is eight of them). Each
// lane is multiplied and added on its own, as a scalar would be.
using Lanes4 = double __attribute__((vector_size(32)));
#if defined(__x86_64__)
using Lanes8 = double __attribute__((vector_size(64)));
#endif

template <class L>
constexpr std::size_t kLanesIn = sizeof(L) / sizeof(double);

// Read and written at any 8-byte aligned address. Taken and given by reference: a vector passed
// by value has a calling convention that depends on the target, which the versions do not share.
template <class L>
[[gnu::always_inline]] inline void load_lanes(L& lanes, const double* at) {
  std::memcpy(&lanes, at, sizeof(L));
}

template <class L>
[[gnu::always_inline]] inline void store_lanes(double* at, const L& lanes) {
  std::memcpy(at, &lanes, sizeof(L));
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

// Columns [j, j + kWidth * lanes) of out_row += dense row * value for the run's entries, in
// their order: the output's columns stay in registers through the run instead of being loaded
// and stored for every entry, and every element receives the same additions in the same order.
template <class L, std::size_t kWidth, class V>
[[gnu::always_inline]] inline void add_run(double* out_row, const double* dense,
                                           const Entry<V>* run, std::size_t length, std::size_t k,
                                           std::size_t j) {
  constexpr std::size_t kLanes = kLanesIn<L>;
  L sum[kWidth];
  for (std::size_t t = 0; t < kWidth; ++t) load_lanes(sum[t], out_row + j + t * kLanes);
  for (std::size_t e = 0; e < length; ++e) {
    const double* row = dense + std::size_t{run[e].dense_row} * k + j;
    const double v = static_cast<double>(run[e].value);
    for (std::size_t t = 0; t < kWidth; ++t) {
      L term;
      load_lanes(term, row + t * kLanes);
      sum[t] = sum[t] + term * v;
    }
  }
  for (std::size_t t = 0; t < kWidth; ++t) store_lanes(out_row + j + t * kLanes, sum[t]);
}

// Applies a run of entries that share one output row, all k columns.
template <class L, class V>
[[gnu::always_inline]] inline void apply_run(double* out_row, const double* dense,
                                             const Entry<V>* run, std::size_t length,
                                             std::size_t k) {
  constexpr std::size_t kLanes = kLanesIn<L>;
  std::size_t j = 0;
  for (; j + 8 * kLanes <= k; j += 8 * kLanes) add_run<L, 8>(out_row, dense, run, length, k, j);
  for (; j + kLanes <= k; j += kLanes) add_run<L, 1>(out_row, dense, run, length, k, j);
  if constexpr (kLanes > kLanesIn<Lanes4>) {
    for (; j + kLanesIn<Lanes4> <= k; j += kLanesIn<Lanes4>) {
      add_run<Lanes4, 1>(out_row, dense, run, length, k, j);
    }
  }
  for (; j < k; ++j) {
    double sum = out_row[j];
    for (std::size_t e = 0; e < length; ++e) {
      sum = sum + dense[std::size_t{run[e].dense_row} * k + j] * static_cast<double>(run[e].value);
    }
    out_row[j] = sum;
  }
}

// out[j] += dense[j] * v for j < k: each product rounded, then added (no fused multiply-add;
// the build forbids contraction). Columns are independent, so the loop may be vectorised.
[[gnu::always_inline]] inline void add_scaled(double* __restrict out,
                                              const double* __restrict dense, double v,
                                              std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) out[j] = out[j] + dense[j] * v;
}

// Output rows follow the chunks' lines ("owned"): a line's entries in one block lie next to each
// other and share their output row, which stays in registers through the run.
template <class L, class V>
[[gnu::always_inline]] inline void apply_owned(const Product& product, const Entry<V>* entry,
                                               std::size_t begin, std::size_t end, RowRange owned) {
  const std::size_t k = product.k;
  const double* const dense = product.dense.data();
  double* const out = product.out;
  // Rows at or past the output's end are outside whatever the range says.
  const std::uint64_t hi = std::min<std::uint64_t>(owned.hi, product.out_rows);
  const std::size_t row_bytes = k * sizeof(double);
  std::size_t p = begin;
  while (p < end) {
    const std::uint64_t row = entry[p].out_row;
    if (row < owned.lo || row >= hi) fail_output_row(row, owned, product.out_rows);
    std::size_t run_end = p + 1;
    while (run_end < end && entry[run_end].out_row == row) ++run_end;
    for (std::size_t q = p; q < run_end && q + kPrefetchAhead < end; ++q) {
      const Entry<V>& ahead = entry[q + kPrefetchAhead];
      prefetch_row<0>(dense + std::size_t{ahead.dense_row} * k, row_bytes);
      if (ahead.out_row != entry[q + kPrefetchAhead - 1].out_row) {
        prefetch_row<1>(out + std::size_t{ahead.out_row} * k, row_bytes);
      }
    }
    apply_run<L>(out + row * k, dense, entry + p, run_end - p, k);
    p = run_end;
  }
}

// Output rows follow the minor index ("owner-computes"): entries next to each other share their
// dense row but seldom their output row, so each entry's output row is read and written in
// full, once. (Holding the dense row in registers instead, half a row at a time, reads every
// output row twice and was slower.)
template <class V>
[[gnu::always_inline]] inline void apply_owner_computes(const Product& product,
                                                        const Entry<V>* entry, std::size_t begin,
                                                        std::size_t end, RowRange owned) {
  const std::size_t k = product.k;
  const double* const dense = product.dense.data();
  double* const out = product.out;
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

template <class V>
[[gnu::always_inline]] inline void apply_values(const Product& product, const Entry<V>* entry,
                                                std::size_t begin, std::size_t end,
                                                RowRange owned) {
  if (strategy_for(product.mode, product.layout) == Strategy::kOwned) {
    apply_owned<Lanes4>(product, entry, begin, end, owned);
  } else {
    apply_owner_computes(product, entry, begin, end, owned);
  }
}

#if defined(__x86_64__)
constexpr std::size_t kLanes8 = kLanesIn<Lanes8>;

// Columns [j, j + kWidth * kLanes8) of out[out row] += dense row * value for each entry of a
// run that shares its dense row, which stays in registers through the run; each entry's output
// columns are read, added to and written once.
template <std::size_t kWidth, class V>
[[gnu::always_inline]] inline void scatter_run8(double* out, const double* dense_row,
                                                const Entry<V>* run, std::size_t length,
                                                std::size_t k, std::size_t j) {
  Lanes8 row[kWidth];
  for (std::size_t t = 0; t < kWidth; ++t) load_lanes(row[t], dense_row + j + t * kLanes8);
  for (std::size_t e = 0; e < length; ++e) {
    double* const to = out + std::size_t{run[e].out_row} * k + j;
    const double v = static_cast<double>(run[e].value);
    for (std::size_t t = 0; t < kWidth; ++t) {
      Lanes8 sum;
      load_lanes(sum, to + t * kLanes8);
      sum = sum + row[t] * v;
      store_lanes(to + t * kLanes8, sum);
    }
  }
}

// apply_owner_computes holding the dense row that neighbouring entries share (a stored line's
// entries in one block) in registers, 64 columns at a time. Every output element still
// receives its entries' products in their bucketed order. Only the dense rows are asked for
// ahead: a block's output rows stay in the second-level cache through the block, and eight
// prefetches of them per entry only kept the line-fill buffers full (the multiply took about 6 %
// less time without them, xb on column chunks and xty on row chunks of the wide store).
template <class V>
[[gnu::always_inline]] inline void apply_owner_computes8(const Product& product,
                                                         const Entry<V>* entry, std::size_t begin,
                                                         std::size_t end, RowRange owned) {
  const std::size_t k = product.k;
  const double* const dense = product.dense.data();
  double* const out = product.out;
  const std::uint64_t hi = std::min<std::uint64_t>(owned.hi, product.out_rows);
  const std::size_t row_bytes = k * sizeof(double);
  std::size_t p = begin;
  while (p < end) {
    const std::uint32_t dense_row = entry[p].dense_row;
    std::size_t run_end = p;
    for (; run_end < end && entry[run_end].dense_row == dense_row; ++run_end) {
      const std::uint64_t row = entry[run_end].out_row;
      if (row < owned.lo || row >= hi) fail_output_row(row, owned, product.out_rows);
      if (run_end + kPrefetchAhead < end) {
        const Entry<V>& ahead = entry[run_end + kPrefetchAhead];
        if (ahead.dense_row != entry[run_end + kPrefetchAhead - 1].dense_row) {
          prefetch_row<0>(dense + std::size_t{ahead.dense_row} * k, row_bytes);
        }
      }
    }
    const double* const from = dense + std::size_t{dense_row} * k;
    const Entry<V>* const run = entry + p;
    const std::size_t length = run_end - p;
    std::size_t j = 0;
    for (; j + 8 * kLanes8 <= k; j += 8 * kLanes8) scatter_run8<8>(out, from, run, length, k, j);
    for (; j + kLanes8 <= k; j += kLanes8) scatter_run8<1>(out, from, run, length, k, j);
    for (std::size_t e = 0; e < length && j < k; ++e) {
      double* const to = out + std::size_t{run[e].out_row} * k;
      const double v = static_cast<double>(run[e].value);
      for (std::size_t c = j; c < k; ++c) to[c] = to[c] + from[c] * v;
    }
    p = run_end;
  }
}

template <class V>
[[gnu::always_inline]] inline void apply_values8(const Product& product, const Entry<V>* entry,
                                                 std::size_t begin, std::size_t end,
                                                 RowRange owned) {
  if (strategy_for(product.mode, product.layout) == Strategy::kOwned) {
    apply_owned<Lanes8>(product, entry, begin, end, owned);
  } else {
    apply_owner_computes8(product, entry, begin, end, owned);
  }
}

// The AVX-512 version, picked at run time when the processor and the system support it: the
// same products and additions, in the same order, on wider registers.
[[gnu::target("avx512f")]] void apply_avx512(const Product& product, const Bucketed& entries,
                                             std::size_t begin, std::size_t end, RowRange owned) {
  if (entries.is_f32) {
    apply_values8(product, entries.f32.data(), begin, end, owned);
  } else {
    apply_values8(product, entries.f64.data(), begin, end, owned);
  }
}

bool has_avx512() {
  static const bool supported = __builtin_cpu_supports("avx512f") != 0;
  return supported;
}
#endif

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

namespace {

MORVA_AVX2_CLONES void apply_narrow(const Product& product, const Bucketed& entries,
                                    std::size_t begin, std::size_t end, RowRange owned) {
  if (entries.is_f32) {
    apply_values(product, entries.f32.data(), begin, end, owned);
  } else {
    apply_values(product, entries.f64.data(), begin, end, owned);
  }
}

}  // namespace

void apply_entries(const Product& product, const Bucketed& entries, std::size_t begin,
                   std::size_t end, RowRange owned) {
  const std::size_t size = entries.size();
  if (end > size) fail_index(end - 1, size);
  if (begin >= end) return;
#if defined(__x86_64__)
  if (has_avx512()) {
    apply_avx512(product, entries, begin, end, owned);
    return;
  }
#endif
  apply_narrow(product, entries, begin, end, owned);
}

}  // namespace morva::svd_pass
