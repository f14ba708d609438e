// The fused multiply-reduce kernel, one template over the element types of A and B.
#include "scoring/fused_kernel.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "common/memory_budget.hpp"
#include "scoring/checked.hpp"
#include "threads/pool.hpp"

namespace morva::scoring {

void fail_equality(const char* what, std::uint64_t left, std::uint64_t right) {
  throw InternalFailure(std::string("assertion `left == right` failed: ") + what +
                        "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right));
}

std::uint64_t accumulator_slots(std::uint64_t n_sets, std::uint64_t n_ctrl_set) {
  std::uint64_t slots = 0;
  if (__builtin_mul_overflow(n_sets, n_ctrl_set, &slots)) {
    throw InternalFailure("n_sets * n_ctrl_set overflows: " + std::to_string(n_sets) + " * " +
                          std::to_string(n_ctrl_set));
  }
  return slots;
}

ReducedScores zeroed_results(std::uint64_t n_rows, std::uint64_t n_sets, std::uint64_t outputs,
                             std::uint64_t tasks, std::uint64_t slots, bool compute_pvalues) {
  ensure_memory(saturated_product({outputs, compute_pvalues ? 16u : 8u}) +
                    std::min<std::uint64_t>(saturated_product({tasks, slots, sizeof(double)}),
                                            UINT64_MAX / 2),
                "the scores of " + std::to_string(n_rows) + " rows x " + std::to_string(n_sets) +
                    " sets and " + std::to_string(tasks) + " accumulators of " +
                    std::to_string(slots) + " control slots (n_sets x n_ctrl_set)");
  ReducedScores result;
  result.means.assign(outputs, 0.0);
  if (compute_pvalues) result.pvalues.emplace(outputs, 0.0);
  return result;
}

std::optional<BadColumn> first_bad_column(std::span<const std::int32_t> b_indices,
                                          std::uint64_t n_columns) {
  // Branch-free scan first (the common case is a valid B); the position only when it fails.
  bool any_bad = false;
  for (const std::int32_t column : b_indices) {
    any_bad |= column < 0 || static_cast<std::uint64_t>(column) >= n_columns;
  }
  if (!any_bad) return std::nullopt;
  for (std::size_t position = 0; position < b_indices.size(); ++position) {
    const std::int32_t column = b_indices[position];
    if (column < 0 || static_cast<std::uint64_t>(column) >= n_columns) {
      return BadColumn{position, column};
    }
  }
  return std::nullopt;
}

Result<Done> check_b_columns(const char* function, std::span<const std::int32_t> b_indices,
                             std::uint64_t n_columns) {
  const auto bad = first_bad_column(b_indices, n_columns);
  if (!bad) return Done{};
  return Failure::invalid_input(
      std::string(function) + ": b_indices[" + std::to_string(bad->position) +
      "] = " + std::to_string(bad->column) +
      " is not a column of B (b_n_cols = " + std::to_string(n_columns) + ")");
}

namespace {

// Number of control scores in block[0, n) that reach `observed` (observed <= score; a NaN on
// either side never counts). Written without branches so that it vectorises; the AVX2 clone and
// the default one count the same.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
std::uint64_t count_reaching(double observed, const double* block, std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t c = 0; c < n; ++c) count += static_cast<std::uint64_t>(observed <= block[c]);
  return count;
}

// A row of B selected by an entry of A, with the entry's value.
struct ScaledRow {
  std::size_t begin;
  std::size_t end;
  double x;
};

// A's entries ahead of the current one whose B rows are prefetched.
constexpr std::size_t kPrefetchAhead = 6;
// Entries of each such row prefetched at most (the hardware prefetcher follows on from there).
constexpr std::size_t kPrefetchSpan = 64;

// The reduction of one row and its arrays, shared by every task of a call.
template <class AValue, class BValue>
struct RowReducer {
  const CsrView<AValue>& a;
  const CsrView<BValue>& b;
  std::span<const double> query_scores;
  std::size_t n_sets;
  std::size_t n_ctrl_set;
  std::span<double> means;
  std::span<double> pvalues;  // empty when p-values are not requested
  bool compute_pvalues;

  // acc = row r of A·B. `rows` is the task's scratch for the B rows that A's entries select.
  // `acc` holds zeros on entry (reduce() clears it behind itself).
  void accumulate(std::size_t r, std::span<double> acc, std::vector<ScaledRow>& rows) const {
    // Every index is checked in this first pass, so that the update loop below reads only
    // validated ranges and can run ahead of itself with prefetches.
    rows.clear();
    const EntryRange row = entry_range(a, r);
    for (std::size_t j = row.begin; j < row.end; ++j) {
      const EntryRange controls = entry_range(b, row_of(b, a.indices[j]));
      if (controls.end > controls.begin) {
        rows.push_back({controls.begin, controls.end, static_cast<double>(a.data[j])});
      }
    }
    const std::int32_t* columns = b.indices.data();
    const BValue* weights = b.data.data();
    double* slots = acc.data();
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
      // B's rows lie scattered over the whole matrix: fetch the ones a few entries ahead
      // while this one is added.
      if (i + kPrefetchAhead < n) {
        const ScaledRow& ahead = rows[i + kPrefetchAhead];
        const std::size_t span = std::min(ahead.end - ahead.begin, kPrefetchSpan);
        for (std::size_t k = 0; k < span; k += 64 / sizeof(std::int32_t)) {
          __builtin_prefetch(columns + ahead.begin + k);
        }
        for (std::size_t k = 0; k < span; k += 64 / sizeof(BValue)) {
          __builtin_prefetch(weights + ahead.begin + k);
        }
      }
      const ScaledRow& sel = rows[i];
      const double x = sel.x;
      // Columns were checked against the slot count before the loop started.
      for (std::size_t t = sel.begin; t < sel.end; ++t) {
        const double product = static_cast<double>(weights[t]) * x;
        slots[columns[t]] += product;
      }
    }
  }

  // Means and p-values of row r from its accumulator, which is left cleared for the next row
  // (one pass over each gene set's block while it is in cache, instead of a separate one).
  void reduce(std::size_t r, std::span<double> acc) const {
    const double divisor = static_cast<double>(n_ctrl_set);
    const double pvalue_divisor = static_cast<double>(n_ctrl_set) + 1.0;
    for (std::size_t s = 0; s < n_sets; ++s) {
      double* block = acc.data() + s * n_ctrl_set;
      double sum = 0.0;
      for (std::size_t c = 0; c < n_ctrl_set; ++c) sum += block[c];
      means[r * n_sets + s] = sum / divisor;
      if (compute_pvalues) {
        const double observed = query_scores[r * n_sets + s];
        const std::uint64_t reaching = count_reaching(observed, block, n_ctrl_set);
        pvalues[r * n_sets + s] = (static_cast<double>(reaching) + 1.0) / pvalue_divisor;
      }
      std::fill(block, block + n_ctrl_set, 0.0);
    }
  }
};

}  // namespace

template <class AValue, class BValue>
Result<ReducedScores> fused_matmul_reduce_core(const CsrView<AValue>& a, std::uint64_t n_rows,
                                               const CsrView<BValue>& b,
                                               std::span<const double> query_scores,
                                               std::uint64_t n_sets, std::uint64_t n_ctrl_set,
                                               std::uint64_t chunk_size, std::uint64_t n_threads,
                                               bool compute_pvalues,
                                               const std::atomic<bool>* stop) {
  auto pool = threads::Pool::create(n_threads);
  if (!pool) return pool.failure();

  const std::uint64_t slots = accumulator_slots(n_sets, n_ctrl_set);
  // Checks that hold for every row are made once, before any work, and the row count before
  // it sizes the results.
  if (n_rows > 0 && a.indptr.size() <= n_rows) fail_index(a.indptr.size(), a.indptr.size());
  std::uint64_t outputs = 0;
  if (__builtin_mul_overflow(n_rows, n_sets, &outputs)) throw std::bad_alloc();
  if (compute_pvalues && n_rows > 0 && query_scores.size() < outputs) {
    fail_index(query_scores.size(), query_scores.size());
  }
  if (const auto bad = first_bad_column(b.indices, slots); bad && n_rows > 0) {
    fail_signed_index(bad->column, slots);
  }
  // The accumulators are sized by the caller's n_sets x n_ctrl_set, not by B (which may be
  // empty): one per worker, zero-filled before the first row.
  const std::uint64_t chunk = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint64_t n_chunks = n_rows / chunk + (n_rows % chunk != 0 ? 1 : 0);
  threads::Pool& workers = *pool.value();
  const std::uint64_t tasks = std::min<std::uint64_t>(workers.workers(), n_chunks);
  ReducedScores result = zeroed_results(n_rows, n_sets, outputs, tasks, slots, compute_pvalues);
  if (n_rows == 0) return result;

  const RowReducer<AValue, BValue> reducer{
      a,
      b,
      query_scores,
      n_sets,
      n_ctrl_set,
      result.means,
      compute_pvalues ? std::span<double>(*result.pvalues) : std::span<double>(),
      compute_pvalues};
  workers.install([&] {
    workers.for_ranges(0, n_chunks, 1, [&](std::size_t first_chunk, std::size_t end_chunk) {
      // One accumulator for all the chunks this task takes, cleared per row.
      std::vector<double> acc(slots);
      std::vector<ScaledRow> rows;
      std::uint64_t end_row = 0;
      if (__builtin_mul_overflow(end_chunk, chunk, &end_row)) end_row = n_rows;
      end_row = std::min<std::uint64_t>(n_rows, end_row);
      for (std::uint64_t r = first_chunk * chunk; r < end_row; ++r) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
        reducer.accumulate(r, acc, rows);
        reducer.reduce(r, acc);
      }
    });
  });
  return result;
}

template Result<ReducedScores> fused_matmul_reduce_core<double, double>(
    const CsrView<double>&, std::uint64_t, const CsrView<double>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);
template Result<ReducedScores> fused_matmul_reduce_core<double, float>(
    const CsrView<double>&, std::uint64_t, const CsrView<float>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);
template Result<ReducedScores> fused_matmul_reduce_core<float, double>(
    const CsrView<float>&, std::uint64_t, const CsrView<double>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);
template Result<ReducedScores> fused_matmul_reduce_core<float, float>(
    const CsrView<float>&, std::uint64_t, const CsrView<float>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);

}  // namespace morva::scoring
