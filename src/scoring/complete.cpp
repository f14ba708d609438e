// score_complete: draws, B, observed scores, the kernel, normalised scores, in that order.
#include "scoring/complete.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "common/memory_budget.hpp"
#include "scoring/checked.hpp"
#include "scoring/control_matrix.hpp"
#include "scoring/sampling.hpp"
#include "scoring/score_kernel.hpp"

namespace morva::scoring {
namespace {

constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

template <class AValue>
std::size_t set_count(const BasicScoreInput<AValue>& input) {
  return input.gene_sets_offsets.size() - 1;
}

// Positions of set s; validate() has checked them, this keeps a caller without it in bounds.
template <class AValue>
EntryRange set_positions(const BasicScoreInput<AValue>& input, std::size_t s) {
  const std::int32_t start = checked_at(input.gene_sets_offsets, s);
  const std::int32_t end = checked_at(input.gene_sets_offsets, s + 1);
  const std::size_t limit = std::min(input.gene_sets_flat.size(), input.weights_flat.size());
  if (start < 0) fail_signed_index(start, limit);
  if (end <= start) fail_signed_index(-1, 0);  // an empty set has no median
  if (static_cast<std::size_t>(end) > limit) fail_index(static_cast<std::size_t>(end) - 1, limit);
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

// n_rows * n_sets, the length of every per-cell result; a product beyond 64 bits could never be
// allocated.
std::size_t result_length(std::uint64_t n_rows, std::uint64_t n_sets) {
  std::uint64_t length = 0;
  if (__builtin_mul_overflow(n_rows, n_sets, &length)) throw std::bad_alloc();
  return length;
}

// The query weight lists: row g holds (s, weights_flat[j]) for every position j of every set s
// that names gene g, sets in order and positions in order.
template <class AValue>
GeneCsr<double> query_lists(const BasicScoreInput<AValue>& input,
                            std::span<const EntryRange> sets) {
  std::vector<std::size_t> counts(input.n_cols, 0);
  for (const EntryRange& set : sets) {
    for (std::size_t j = set.begin; j < set.end; ++j) count_entry(counts, input.gene_sets_flat[j]);
  }
  GeneCsrBuilder<double> builder(std::move(counts));
  for (std::size_t s = 0; s < sets.size(); ++s) {
    for (std::size_t j = sets[s].begin; j < sets[s].end; ++j) {
      builder.place(input.gene_sets_flat[j], static_cast<std::int32_t>(s), input.weights_flat[j]);
    }
  }
  return builder.finish();
}

// The draws of set s (positions `set`), handed to visit(c, k, gene).
template <class AValue, class Visit>
void set_draws(const BasicScoreInput<AValue>& input, const EntryRange& set, Visit&& visit) {
  draw_controls(input.gene_sets_flat.subspan(set.begin, set.end - set.begin), input.knn_idx,
                input.knn_k, input.n_cols, input.n_ctrl_set, input.random_seed,
                std::forward<Visit>(visit));
}

}  // namespace

template <class AValue>
Result<Done> validate(const BasicScoreInput<AValue>& input) {
  auto invalid = [](const std::string& text) {
    return Failure::invalid_input("score_complete: " + text);
  };
  if (input.gene_sets_offsets.empty()) {
    return invalid("gene_sets_offsets is empty (it needs one more entry than there are sets)");
  }
  const std::size_t n_sets = set_count(input);
  std::uint64_t positions = 0;
  for (std::size_t s = 0; s < n_sets; ++s) {
    const std::int64_t start = input.gene_sets_offsets[s];
    const std::int64_t end = input.gene_sets_offsets[s + 1];
    if (end <= start) {
      return invalid("gene set " + std::to_string(s) + " is empty (offsets " +
                     std::to_string(start) + " to " + std::to_string(end) + ")");
    }
    if (start < 0 || static_cast<std::uint64_t>(end) > input.gene_sets_flat.size() ||
        static_cast<std::uint64_t>(end) > input.weights_flat.size()) {
      return invalid("gene set " + std::to_string(s) + " spans positions " + std::to_string(start) +
                     " to " + std::to_string(end) + ", beyond gene_sets_flat (" +
                     std::to_string(input.gene_sets_flat.size()) + ") or weights_flat (" +
                     std::to_string(input.weights_flat.size()) + ")");
    }
    for (auto j = static_cast<std::size_t>(start); j < static_cast<std::size_t>(end); ++j) {
      const std::int32_t gene = input.gene_sets_flat[j];
      if (gene < 0 || static_cast<std::uint64_t>(gene) >= input.n_cols) {
        return invalid("gene_sets_flat[" + std::to_string(j) + "] = " + std::to_string(gene) +
                       " is not below n_cols (" + std::to_string(input.n_cols) + ")");
      }
    }
    positions += static_cast<std::uint64_t>(end - start);
  }
  if (n_sets > 0 && input.n_ctrl_set > 0 && input.knn_k == 0) {
    return invalid("knn_k is 0, so no control gene can be drawn");
  }
  // B's columns and row pointers are int32.
  std::uint64_t columns = 0, entries = 0;
  if (__builtin_mul_overflow(n_sets, input.n_ctrl_set, &columns) || columns > kInt32Max + 1 ||
      __builtin_mul_overflow(positions, input.n_ctrl_set, &entries) || entries > kInt32Max) {
    return invalid("the control sets (" + std::to_string(n_sets) + " sets x " +
                   std::to_string(input.n_ctrl_set) + " controls, " + std::to_string(positions) +
                   " genes in all) exceed the 32-bit indices of the control matrix");
  }
  return Done{};
}

template <class AValue>
CompleteScores score_complete(const BasicScoreInput<AValue>& input, const std::atomic<bool>* stop) {
  if (input.gene_sets_offsets.empty()) fail_index(0, 0);
  const std::size_t n_sets = set_count(input);
  CompleteScores out;
  // Two tables of counts and two gene-indexed matrices (offsets and next positions), sized by
  // the caller's n_cols rather than by the data.
  ensure_memory(
      saturated_product({input.n_cols, 2 * (2 * sizeof(std::size_t) + sizeof(std::int32_t))}),
      "score_complete: the per-gene tables of n_cols = " + std::to_string(input.n_cols) + " genes");

  // 1. Normalisers and draws, the generator restarted for every set. The draws are only counted
  // per gene here; building B runs them again instead of holding them.
  out.norm.resize(n_sets);
  std::vector<EntryRange> sets(n_sets);
  std::vector<std::size_t> counts(input.n_cols, 0);
  bool float32_weights = true;
  // The control matrix holds n_ctrl_set entries per set gene: the count of controls is the
  // caller's, so its size is checked before the first draw.
  std::uint64_t positions = 0;
  for (std::size_t s = 0; s < n_sets; ++s) {
    sets[s] = set_positions(input, s);
    positions += sets[s].end - sets[s].begin;
  }
  ensure_memory(
      saturated_product({positions, input.n_ctrl_set, sizeof(std::int32_t) + sizeof(double)}),
      "score_complete: the control matrix of " + std::to_string(positions) + " set genes x " +
          std::to_string(input.n_ctrl_set) + " controls");
  for (std::size_t s = 0; s < n_sets; ++s) {
    const auto weights = input.weights_flat.subspan(sets[s].begin, sets[s].end - sets[s].begin);
    out.norm[s] = set_norm(weights, s);
    if (input.n_ctrl_set > 0) float32_weights = float32_weights && exact_in_float32(weights);
    set_draws(input, sets[s],
              [&](std::uint64_t, std::size_t, std::int64_t gene) { count_entry(counts, gene); });
  }

  // 3 to 6. B (with float32 weights when every one of them is exact, 4; its columns numbered
  // control-major for the kernel), then the observed scores (5) with the control means and
  // p-values (6) in the kernel's one pass over A.
  bool unit_weights = true;
  for (const EntryRange& set : sets) {
    for (std::size_t j = set.begin; j < set.end; ++j) {
      unit_weights = unit_weights && input.weights_flat[j] == 1.0;
    }
  }
  out.observed.assign(result_length(input.n_rows, n_sets), 0.0);
  ReducedScores reduced;
  auto run = [&](auto weight_type) {
    using Weight = decltype(weight_type);
    GeneCsrBuilder<Weight> builder(std::move(counts));
    for (std::size_t s = 0; s < n_sets; ++s) {
      const double* weights = input.weights_flat.data() + sets[s].begin;
      set_draws(input, sets[s], [&](std::uint64_t c, std::size_t k, std::int64_t gene) {
        builder.place(gene, static_cast<std::int32_t>(c * n_sets + s),
                      static_cast<Weight>(weights[k]));
      });
    }
    const GeneCsr<Weight> b = builder.finish();
    const GeneCsr<double> queries = query_lists(input, sets);
    const ScoreTables<Weight> tables{b.view(), unit_weights, queries.view()};
    auto result = score_rows_core(input.a, input.n_rows, tables, std::span<double>(out.observed),
                                  n_sets, input.n_ctrl_set, input.chunk_size, input.n_threads,
                                  input.compute_pvalues, stop);
    // A pool that cannot be built is an internal failure here; its text names the thread pool.
    if (!result) throw InternalFailure(result.failure().message);
    reduced = std::move(result).value();
  };
  if (float32_weights) {
    run(float{});
  } else {
    run(double{});
  }
  out.pvalues = std::move(reduced.pvalues);

  // 7. Two divisions, then the subtraction.
  out.scores.assign(out.observed.size(), 0.0);
  for (std::size_t r = 0; r < input.n_rows; ++r) {
    for (std::size_t s = 0; s < n_sets; ++s) {
      const std::size_t i = r * n_sets + s;
      out.scores[i] = out.observed[i] / out.norm[s] - reduced.means[i] / out.norm[s];
    }
  }
  return out;
}

template Result<Done> validate<double>(const BasicScoreInput<double>&);
template Result<Done> validate<float>(const BasicScoreInput<float>&);
template CompleteScores score_complete<double>(const BasicScoreInput<double>&,
                                               const std::atomic<bool>*);
template CompleteScores score_complete<float>(const BasicScoreInput<float>&,
                                              const std::atomic<bool>*);

}  // namespace morva::scoring
