// score_complete: draws, B, observed scores, the kernel, normalised scores, in that order.
#include "scoring/complete.hpp"

#include <limits>
#include <new>
#include <string>

#include "scoring/checked.hpp"
#include "scoring/control_matrix.hpp"
#include "scoring/sampling.hpp"

namespace morva::scoring {
namespace {

constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::size_t set_count(const ScoreInput& input) { return input.gene_sets_offsets.size() - 1; }

// Positions of set s; validate() has checked them, this keeps a caller without it in bounds.
EntryRange set_positions(const ScoreInput& input, std::size_t s) {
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

// observed[r * n_sets + s] += w * x for every entry (gene g, value x) of row r of A and every
// (s, w) of g's query list, in stored order.
std::vector<double> observed_scores(const ScoreInput& input, const OwnedCsr& queries,
                                    std::size_t n_sets) {
  const CsrView<double>& a = input.a;
  if (input.n_rows > 0 && a.indptr.size() <= input.n_rows) {
    fail_index(a.indptr.size(), a.indptr.size());
  }
  std::vector<double> observed(result_length(input.n_rows, n_sets), 0.0);
  if (input.n_rows == 0) return observed;
  const std::size_t n_genes = queries.indptr.size() - 1;
  for (std::size_t r = 0; r < input.n_rows; ++r) {
    double* row_out = observed.data() + r * n_sets;
    const EntryRange row = entry_range(a, r);
    for (std::size_t j = row.begin; j < row.end; ++j) {
      const std::int32_t gene = a.indices[j];
      if (gene < 0 || static_cast<std::size_t>(gene) >= n_genes) {
        fail_signed_index(gene, n_genes);
      }
      const double x = a.data[j];
      const auto begin = static_cast<std::size_t>(queries.indptr[gene]);
      const auto end = static_cast<std::size_t>(queries.indptr[gene + 1]);
      for (std::size_t t = begin; t < end; ++t) {
        const double product = queries.data[t] * x;
        row_out[queries.indices[t]] += product;
      }
    }
  }
  return observed;
}

// The kernel on B with float32 weights when that is exact, else float64 weights.
ReducedScores control_means(const ScoreInput& input, const OwnedCsr& b,
                            std::span<const double> observed, std::size_t n_sets) {
  auto run = [&](const auto& b_view) {
    auto reduced = fused_matmul_reduce_core(input.a, input.n_rows, b_view, observed, n_sets,
                                            input.n_ctrl_set, input.chunk_size, input.n_threads,
                                            input.compute_pvalues);
    // A pool that cannot be built is an internal failure here; its text names the thread pool.
    if (!reduced) throw InternalFailure(reduced.failure().message);
    return std::move(reduced).value();
  };
  if (exact_in_float32(b.data)) {
    const std::vector<float> narrow(b.data.begin(), b.data.end());
    return run(CsrView<float>{narrow, b.indices, b.indptr});
  }
  return run(CsrView<double>{b.data, b.indices, b.indptr});
}

}  // namespace

Result<Done> validate(const ScoreInput& input) {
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
      return invalid("gene set " + std::to_string(s) + " spans positions " +
                     std::to_string(start) + " to " + std::to_string(end) +
                     ", beyond gene_sets_flat (" + std::to_string(input.gene_sets_flat.size()) +
                     ") or weights_flat (" + std::to_string(input.weights_flat.size()) + ")");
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

CompleteScores score_complete(const ScoreInput& input) {
  if (input.gene_sets_offsets.empty()) fail_index(0, 0);
  const std::size_t n_sets = set_count(input);
  CompleteScores out;

  // 1. Normalisers and draws, the generator restarted for every set.
  out.norm.resize(n_sets);
  std::vector<std::vector<Draw>> draws(n_sets);
  for (std::size_t s = 0; s < n_sets; ++s) {
    const EntryRange set = set_positions(input, s);
    const auto genes = input.gene_sets_flat.subspan(set.begin, set.end - set.begin);
    const auto weights = input.weights_flat.subspan(set.begin, set.end - set.begin);
    out.norm[s] = set_norm(weights, s);
    draws[s].reserve(genes.size() * input.n_ctrl_set);
    draw_controls(genes, weights, input.knn_idx, input.knn_k, input.n_cols, input.n_ctrl_set,
                  input.random_seed, draws[s]);
  }

  // 3. B, then the query lists and the observed scores.
  const OwnedCsr b = control_matrix(draws, input.n_ctrl_set, input.n_cols);
  draws.clear();
  draws.shrink_to_fit();
  const OwnedCsr queries =
      query_lists(input.gene_sets_flat, input.gene_sets_offsets, input.weights_flat, input.n_cols);
  out.observed = observed_scores(input, queries, n_sets);

  // 4 and 6. Control means and p-values from the kernel.
  ReducedScores reduced = control_means(input, b, out.observed, n_sets);
  out.pvalues = std::move(reduced.pvalues);

  // 7. Two divisions, then the subtraction.
  out.scores.assign(input.n_rows * n_sets, 0.0);
  for (std::size_t r = 0; r < input.n_rows; ++r) {
    for (std::size_t s = 0; s < n_sets; ++s) {
      const std::size_t i = r * n_sets + s;
      out.scores[i] = out.observed[i] / out.norm[s] - reduced.means[i] / out.norm[s];
    }
  }
  return out;
}

}  // namespace morva::scoring
