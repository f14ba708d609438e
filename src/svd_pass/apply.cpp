#include "svd_pass/apply.hpp"

#include <cmath>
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

}  // namespace

double tfidf_value(const Tfidf& tfidf, double v, std::size_t r, std::size_t c, bool is_f32) {
  const double depth = tfidf.cell_depth[r];
  const double d = depth >= 1.0 ? depth : 1.0;  // a NaN depth counts as 1.0 too
  const float w = tfidf.idf[c];
  if (is_f32) {
    const float q = static_cast<float>(v / d);
    const float y = std::log1p(static_cast<float>(tfidf.scale) * q);
    return static_cast<double>(y * w);
  }
  return static_cast<double>(w) * std::log1p((v / d) * tfidf.scale);
}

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
  const bool csr = product.layout == Layout::kCsr;
  const bool xb = product.mode == Mode::kXb;
  const std::size_t k = product.k;
  const std::int32_t* const major = entries.major.data();
  const std::int32_t* const minor = entries.minor.data();
  const double* const value = entries.value.data();
  if (end > entries.value.size()) fail_index(end - 1, entries.value.size());
  for (std::size_t p = begin; p < end; ++p) {
    // bucket() only produces non-negative indices.
    const auto r = static_cast<std::size_t>(csr ? major[p] : minor[p]);
    const auto c = static_cast<std::size_t>(csr ? minor[p] : major[p]);
    if (r >= product.n_rows) fail_index(r, product.n_rows);
    if (c >= product.n_cols) fail_index(c, product.n_cols);
    std::int64_t row = static_cast<std::int64_t>(r);
    if (product.row_map != nullptr) {
      row = checked_at(*product.row_map, r);
      if (row < 0) continue;
    }
    const std::int64_t col = checked_at(product.col_remap, c);
    if (col < 0) continue;
    double v = value[p];
    if (product.tfidf != nullptr) v = tfidf_value(*product.tfidf, v, r, c, entries.is_f32);
    const auto dense_row = static_cast<std::uint64_t>(xb ? col : row);
    const auto out_row = static_cast<std::uint64_t>(xb ? row : col);
    if (dense_row >= product.dense_rows) fail_index(dense_row, product.dense_rows);
    if (out_row < owned.lo || out_row >= owned.hi || out_row >= product.out_rows) {
      fail_output_row(out_row, owned, product.out_rows);
    }
    add_scaled(product.out + out_row * k, product.dense.data() + dense_row * k, v, k);
  }
}

}  // namespace morva::svd_pass
