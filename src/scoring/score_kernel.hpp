// The kernel of score_complete: for each cell row, its observed set scores, the row of A·B in an
// accumulator whose control slots are numbered control-major (slot = c * n_sets + s, so that
// the per-set sums of one control are side by side), and the reduction to control means and
// p-values. Rows are independent, so they run on a pool; every value is added in the same order
// as fused_matmul_reduce_core and the serial observed pass add it, whatever the thread count.
// Pure C++, no Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "common/errors.hpp"
#include "scoring/fused_kernel.hpp"

namespace morva::scoring {

// What the kernel needs besides A: B (a row per gene; columns are control-major slots),
// whether all of B's weights are exactly 1 (then w * x is x, bit for bit, and the weights are
// not read), and the query weight lists (a row per gene of (set, weight)).
template <class BValue>
struct ScoreTables {
  CsrView<BValue> b;
  bool unit_weights;
  CsrView<double> queries;
};

// For every row r < n_rows of A, in chunks of max(chunk_size, 1) rows on a pool of
// count(n_threads) workers built for the call:
//   observed[r * n_sets + s] += w * x for each entry (gene g, value x) of row r and each (s, w)
//   of g's query list, in stored order;
//   acc[slot] += w * x for each entry of row r and each (slot, w) of g's row of B, in stored
//   order (x alone for unit weights);
//   means[r * n_sets + s] = (acc[0 * n_sets + s] + ... + acc[(n_ctrl_set-1) * n_sets + s]) /
//   n_ctrl_set, summed left to right; p-values as fused_matmul_reduce_core counts them.
// `observed` has n_rows * n_sets zeros on entry. Checks and failures as observed_scores and
// fused_matmul_reduce_core make them (a gene of A outside the query table throws "index {g} out
// of range for length {n_cols}"); reads `stop` before each row.
template <class AValue, class BValue>
Result<ReducedScores> score_rows_core(const CsrView<AValue>& a, std::uint64_t n_rows,
                                      const ScoreTables<BValue>& tables, std::span<double> observed,
                                      std::uint64_t n_sets, std::uint64_t n_ctrl_set,
                                      std::uint64_t chunk_size, std::uint64_t n_threads,
                                      bool compute_pvalues, const std::atomic<bool>* stop);

#define MORVA_SCORE_ROWS_CORE(A, B)                                                              \
  Result<ReducedScores> score_rows_core<A, B>(                                                   \
      const CsrView<A>&, std::uint64_t, const ScoreTables<B>&, std::span<double>, std::uint64_t, \
      std::uint64_t, std::uint64_t, std::uint64_t, bool, const std::atomic<bool>*)
extern template MORVA_SCORE_ROWS_CORE(double, double);
extern template MORVA_SCORE_ROWS_CORE(double, float);
extern template MORVA_SCORE_ROWS_CORE(float, double);
extern template MORVA_SCORE_ROWS_CORE(float, float);

}  // namespace morva::scoring
