// The fused sparse multiply-reduce: each cell row of A·B is formed in a small accumulator,
// reduced at once to the mean control score per gene set (and optionally an empirical p-value of
// the cell's observed score), and thrown away. The product is never held. Pure C++, no Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace morva::scoring {

// A CSR matrix as three caller-owned arrays. Row i covers entry positions indptr[i] up to but
// excluding indptr[i + 1]; a row whose end is not above its start has no entries. Nothing is
// trusted: every position and index is checked before it is used.
template <class Value>
struct CsrView {
  std::span<const Value> data;
  std::span<const std::int32_t> indices;
  std::span<const std::int32_t> indptr;
};

// The reduced rows: n_rows x n_sets float64 values each, row-major (cell-major).
struct ReducedScores {
  std::vector<double> means;
  std::optional<std::vector<double>> pvalues;  // present when requested (possibly empty)
};

// Throws InternalFailure with an equality-assertion report: `what`, then both sides.
[[noreturn]] void fail_equality(const char* what, std::uint64_t left, std::uint64_t right);

// n_sets * n_ctrl_set, the accumulator's slot count; an InternalFailure when it does not fit in
// 64 bits (no accumulator of that size could exist).
std::uint64_t accumulator_slots(std::uint64_t n_sets, std::uint64_t n_ctrl_set);

// The zeroed results of `outputs` = n_rows x n_sets scores (and p-values on request), once the
// memory they and `tasks` accumulators of `slots` doubles take is known to be available
// (ensure_memory's failure, naming the sizes, otherwise).
ReducedScores zeroed_results(std::uint64_t n_rows, std::uint64_t n_sets, std::uint64_t outputs,
                             std::uint64_t tasks, std::uint64_t slots, bool compute_pvalues);

// Finds the first column of B outside [0, n_columns): its position and value, or nullopt.
struct BadColumn {
  std::size_t position;
  std::int32_t column;
};
std::optional<BadColumn> first_bad_column(std::span<const std::int32_t> b_indices,
                                          std::uint64_t n_columns);

// Up-front check of every column of B, as invalid input: "{function}: b_indices[{position}] =
// {column} is not a column of B (b_n_cols = {n_columns})".
Result<Done> check_b_columns(const char* function, std::span<const std::int32_t> b_indices,
                             std::uint64_t n_columns);

// For every row r < n_rows of A, in chunks of max(chunk_size, 1) rows on a pool of
// count(n_threads) workers built for the call:
//   acc[col] += b_data[t] * a_data[j] for each entry j of row r of A (gene g = a_indices[j]) and
//   each entry t of row g of B (col = b_indices[t]), both in stored order, products rounded
//   before they are added;
//   means[r * n_sets + s] = (acc[s*n_ctrl_set] + ... + acc[s*n_ctrl_set + n_ctrl_set-1]) /
//   n_ctrl_set, summed left to right (NaN when n_ctrl_set is 0);
//   pvalues[r * n_sets + s] = (k + 1) / (n_ctrl_set + 1), k the count of control scores >= the
//   observed query_scores[r * n_sets + s] (IEEE comparison, NaN never counts), if requested.
// Float32 values are widened to float64 when read; every result is the same for every chunk size
// and every worker count. Returns Failure::machinery("thread pool: ...") when the pool cannot be
// built. Every index of caller data is checked and an index outside its array throws
// InternalFailure naming the index and the length: a_indptr shorter than n_rows + 1, an entry
// position of A or B outside its arrays, a gene without row g + 1 in b_indptr, a column of B
// outside the n_sets * n_ctrl_set slots, query_scores shorter than n_rows * n_sets when p-values
// are requested. Before anything is allocated, the results and the workers' accumulators
// (sized by n_sets x n_ctrl_set, not by B) are checked against the memory available:
// MemoryRefused naming the sizes when they do not fit. Reads `stop` (when given) before each
// row and returns early, with partial results, once it is set. Must run without the
// interpreter lock (it touches no Python object).
// Instantiated for (double, double), (double, float), (float, double) and (float, float).
template <class AValue, class BValue>
Result<ReducedScores> fused_matmul_reduce_core(const CsrView<AValue>& a, std::uint64_t n_rows,
                                               const CsrView<BValue>& b,
                                               std::span<const double> query_scores,
                                               std::uint64_t n_sets, std::uint64_t n_ctrl_set,
                                               std::uint64_t chunk_size, std::uint64_t n_threads,
                                               bool compute_pvalues,
                                               const std::atomic<bool>* stop = nullptr);

extern template Result<ReducedScores> fused_matmul_reduce_core<double, double>(
    const CsrView<double>&, std::uint64_t, const CsrView<double>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);
extern template Result<ReducedScores> fused_matmul_reduce_core<double, float>(
    const CsrView<double>&, std::uint64_t, const CsrView<float>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);
extern template Result<ReducedScores> fused_matmul_reduce_core<float, double>(
    const CsrView<float>&, std::uint64_t, const CsrView<double>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);
extern template Result<ReducedScores> fused_matmul_reduce_core<float, float>(
    const CsrView<float>&, std::uint64_t, const CsrView<float>&, std::span<const double>,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*);

}  // namespace morva::scoring
