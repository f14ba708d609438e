// score_rows_core: observed scores, the scatter into the accumulator and the reduction, row by
// row on a pool.
#include "scoring/score_kernel.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "common/memory_budget.hpp"
#include "scoring/checked.hpp"
#include "scoring/operand_order.hpp"
#include "threads/pool.hpp"

namespace morva::scoring {
namespace {

// A row of B selected by an entry of A, with the entry's value.
struct ScaledRow {
  std::size_t begin;
  std::size_t end;
  double x;
};

// A's entries ahead of the current one whose B rows are prefetched, and the entries of each
// such row prefetched at most (the hardware prefetcher follows on from there).
constexpr std::size_t kPrefetchAhead = 6;
constexpr std::size_t kPrefetchSpan = 64;

template <class AValue, class BValue>
struct RowScorer {
  const CsrView<AValue>& a;
  const ScoreTables<BValue>& tables;
  std::span<double> observed;
  std::size_t n_sets;
  std::size_t n_ctrl_set;
  std::span<double> means;
  std::span<double> pvalues;  // empty when p-values are not requested

  // The observed scores of row r, and the B rows its entries select (every index checked here,
  // so that the scatter below reads only validated ranges and can prefetch ahead).
  void observe(std::size_t r, std::vector<ScaledRow>& rows) const {
    rows.clear();
    const CsrView<double>& queries = tables.queries;
    const CsrView<BValue>& b = tables.b;
    const std::size_t n_genes = queries.indptr.size() - 1;
    double* row_out = observed.data() + r * n_sets;
    const EntryRange row = entry_range(a, r);
    for (std::size_t j = row.begin; j < row.end; ++j) {
      const std::int32_t gene = a.indices[j];
      if (gene < 0 || static_cast<std::size_t>(gene) >= n_genes) {
        fail_signed_index(gene, n_genes);
      }
      const double x = static_cast<double>(a.data[j]);
      const auto q_begin = static_cast<std::size_t>(queries.indptr[gene]);
      const auto q_end = static_cast<std::size_t>(queries.indptr[gene + 1]);
      for (std::size_t t = q_begin; t < q_end; ++t) {
        const double product = multiply_first(queries.data[t], x);
        double& slot = row_out[queries.indices[t]];
        slot = add_first(product, slot);
      }
      const EntryRange controls = entry_range(b, row_of(b, gene));
      if (controls.end > controls.begin) rows.push_back({controls.begin, controls.end, x});
    }
  }

  // acc = row r of A·B; `acc` holds zeros on entry.
  template <bool kUnit>
  void scatter(std::span<const ScaledRow> rows, double* slots) const {
    const std::int32_t* columns = tables.b.indices.data();
    const BValue* weights = tables.b.data.data();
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
        if constexpr (!kUnit) {
          for (std::size_t k = 0; k < span; k += 64 / sizeof(BValue)) {
            __builtin_prefetch(weights + ahead.begin + k);
          }
        }
      }
      const ScaledRow& sel = rows[i];
      const double x = sel.x;
      // The product first, the slot second, as fused_matmul_reduce_core adds them.
      if constexpr (kUnit) {
        // 1 * x is x, bit for bit (a NaN quietened either way when it is added).
        for (std::size_t t = sel.begin; t < sel.end; ++t) {
          double& slot = slots[columns[t]];
          slot = add_first(x, slot);
        }
      } else {
        for (std::size_t t = sel.begin; t < sel.end; ++t) {
          const double product = multiply_first(static_cast<double>(weights[t]), x);
          double& slot = slots[columns[t]];
          slot = add_first(product, slot);
        }
      }
    }
  }

  // Means and p-values of row r from its accumulator, which is left cleared. The sums of all
  // sets advance together, control by control: each set's sum is still added left to right.
  void reduce(std::size_t r, double* slots, double* sums, std::uint64_t* reaching) const {
    std::fill(sums, sums + n_sets, 0.0);
    const double* query = observed.data() + r * n_sets;
    if (pvalues.empty()) {
      for (std::size_t c = 0; c < n_ctrl_set; ++c) {
        const double* block = slots + c * n_sets;
        for (std::size_t s = 0; s < n_sets; ++s) sums[s] = add_first(sums[s], block[s]);
      }
    } else {
      std::fill(reaching, reaching + n_sets, 0);
      for (std::size_t c = 0; c < n_ctrl_set; ++c) {
        const double* block = slots + c * n_sets;
        for (std::size_t s = 0; s < n_sets; ++s) {
          sums[s] = add_first(sums[s], block[s]);
          reaching[s] += static_cast<std::uint64_t>(query[s] <= block[s]);
        }
      }
    }
    const double divisor = static_cast<double>(n_ctrl_set);
    const double pvalue_divisor = static_cast<double>(n_ctrl_set) + 1.0;
    for (std::size_t s = 0; s < n_sets; ++s) {
      means[r * n_sets + s] = sums[s] / divisor;
      if (!pvalues.empty()) {
        pvalues[r * n_sets + s] = (static_cast<double>(reaching[s]) + 1.0) / pvalue_divisor;
      }
    }
    std::fill(slots, slots + n_sets * n_ctrl_set, 0.0);
  }
};

}  // namespace

template <class AValue, class BValue>
Result<ReducedScores> score_rows_core(const CsrView<AValue>& a, std::uint64_t n_rows,
                                      const ScoreTables<BValue>& tables, std::span<double> observed,
                                      std::uint64_t n_sets, std::uint64_t n_ctrl_set,
                                      std::uint64_t chunk_size, std::uint64_t n_threads,
                                      bool compute_pvalues, const std::atomic<bool>* stop) {
  if (n_rows > 0 && a.indptr.size() <= n_rows) fail_index(a.indptr.size(), a.indptr.size());
  auto pool = threads::Pool::create(n_threads);
  if (!pool) return pool.failure();

  const std::uint64_t slots = accumulator_slots(n_sets, n_ctrl_set);
  std::uint64_t outputs = 0;
  if (__builtin_mul_overflow(n_rows, n_sets, &outputs)) throw std::bad_alloc();
  if (observed.size() < outputs) fail_index(observed.size(), observed.size());
  if (tables.queries.indptr.empty()) fail_index(0, 0);
  if (const auto bad = first_bad_column(tables.b.indices, slots); bad && n_rows > 0) {
    fail_signed_index(bad->column, slots);
  }
  const std::uint64_t chunk = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint64_t n_chunks = n_rows / chunk + (n_rows % chunk != 0 ? 1 : 0);
  threads::Pool& workers = *pool.value();
  const std::uint64_t tasks = std::min<std::uint64_t>(workers.workers(), n_chunks);
  ReducedScores result = zeroed_results(n_rows, n_sets, outputs, tasks, slots, compute_pvalues);
  if (n_rows == 0) return result;

  const RowScorer<AValue, BValue> scorer{
      a,
      tables,
      observed,
      n_sets,
      n_ctrl_set,
      result.means,
      compute_pvalues ? std::span<double>(*result.pvalues) : std::span<double>()};
  workers.install([&] {
    workers.for_ranges(0, n_chunks, 1, [&](std::size_t first_chunk, std::size_t end_chunk) {
      // One accumulator for all the chunks this task takes, cleared per row.
      std::vector<double> acc(slots);
      std::vector<double> sums(n_sets);
      std::vector<std::uint64_t> reaching(n_sets);
      std::vector<ScaledRow> rows;
      std::uint64_t end_row = 0;
      if (__builtin_mul_overflow(end_chunk, chunk, &end_row)) end_row = n_rows;
      end_row = std::min<std::uint64_t>(n_rows, end_row);
      for (std::uint64_t r = first_chunk * chunk; r < end_row; ++r) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
        scorer.observe(r, rows);
        if (tables.unit_weights) {
          scorer.template scatter<true>(rows, acc.data());
        } else {
          scorer.template scatter<false>(rows, acc.data());
        }
        scorer.reduce(r, acc.data(), sums.data(), reaching.data());
      }
    });
  });
  return result;
}

template MORVA_SCORE_ROWS_CORE(double, double);
template MORVA_SCORE_ROWS_CORE(double, float);
template MORVA_SCORE_ROWS_CORE(float, double);
template MORVA_SCORE_ROWS_CORE(float, float);

}  // namespace morva::scoring
