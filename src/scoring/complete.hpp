// Complete gene-set scoring: control sets drawn from a gene-neighbour table, their weight
// matrix B, the observed scores, the fused kernel for the control means (and p-values), and the
// normalised scores. Pure C++, no Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "scoring/fused_kernel.hpp"

namespace morva::scoring {

// A's values are float64, or float32 widened exactly when read: the same results for the same
// values either way.
template <class AValue>
struct BasicScoreInput {
  CsrView<AValue> a;  // cells x genes
  std::uint64_t n_rows;
  std::uint64_t n_cols;
  std::span<const std::int64_t> knn_idx;  // n_cols x knn_k, row-major
  std::uint64_t knn_k;
  std::span<const std::int32_t> gene_sets_flat;
  std::span<const std::int32_t> gene_sets_offsets;  // n_sets + 1 offsets into both flat arrays
  std::span<const double> weights_flat;
  std::uint64_t n_ctrl_set;
  std::uint64_t random_seed;
  std::uint64_t chunk_size;
  std::uint64_t n_threads;
  bool compute_pvalues;
};

using ScoreInput = BasicScoreInput<double>;

struct CompleteScores {
  std::vector<double> scores;    // n_rows x n_sets: observed / norm - mean / norm
  std::vector<double> observed;  // n_rows x n_sets
  std::vector<double> norm;      // n_sets
  std::optional<std::vector<double>> pvalues;
};

// Checks of the gene sets that can be made before any work, as invalid input (ValueError):
// offsets present, every set non-empty and within both flat arrays, every set gene below
// n_cols, knn_k above 0 when there is a draw to make, and B's columns and entry count within
// int32. Indices that only the work reaches (neighbour positions and values, the rows of A) stay
// checked where they are read.
template <class AValue>
Result<Done> validate(const BasicScoreInput<AValue>& input);

// The whole computation, on the calling thread except the kernel's parallel loop. Every index
// is checked: a failure of validate() that was not refused first, a NaN among the weights of a
// set of two or more, a neighbour position beyond knn_idx, a drawn gene or a gene of A not below
// n_cols, a_indptr too short or pointing beyond A's arrays, and a thread pool that cannot be
// built all throw InternalFailure. The per-gene tables (sized by the caller's n_cols) and the
// kernel's accumulators are checked against the memory available first (MemoryRefused). Reads
// `stop` (when given) before each row of A and returns early, with partial results, once it is
// set. Must run without the interpreter lock.
template <class AValue>
CompleteScores score_complete(const BasicScoreInput<AValue>& input,
                              const std::atomic<bool>* stop = nullptr);

extern template Result<Done> validate<double>(const BasicScoreInput<double>&);
extern template Result<Done> validate<float>(const BasicScoreInput<float>&);
extern template CompleteScores score_complete<double>(const BasicScoreInput<double>&,
                                                      const std::atomic<bool>*);
extern template CompleteScores score_complete<float>(const BasicScoreInput<float>&,
                                                     const std::atomic<bool>*);

}  // namespace morva::scoring
