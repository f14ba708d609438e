#include "leiden/symmetry.hpp"

#include <algorithm>
#include <cstddef>

namespace morva::leiden {
namespace {

// Sum of the weights of row `row`'s entries with column `column` (0 when there is none).
std::uint64_t weight_between(const Fine& graph, std::uint32_t row, std::uint32_t column) {
  const auto first = graph.indices.begin() + static_cast<std::ptrdiff_t>(graph.indptr[row]);
  const auto last = graph.indices.begin() + static_cast<std::ptrdiff_t>(graph.indptr[row + 1]);
  std::uint64_t sum = 0;
  for (auto it = std::lower_bound(first, last, column); it != last && *it == column; ++it) {
    sum += graph.weights[static_cast<std::size_t>(it - graph.indices.begin())];
  }
  return sum;
}

// The first entry of row `a` whose column's weight differs between the two directions, or
// the row's end.
std::uint64_t first_asymmetric_entry(const Fine& graph, std::uint32_t a) {
  const std::uint64_t end = graph.indptr[a + 1];
  std::uint64_t e = graph.indptr[a];
  // Every entry looks into another row somewhere in memory. Asking for all of this row's
  // targets before reading any of them lets those cache misses overlap instead of queueing one
  // by one. (Written inline: a helper holding only prefetches counts as pure and is dropped.)
  for (std::uint64_t i = e; i < end; ++i) __builtin_prefetch(&graph.indptr[graph.indices[i]]);
  for (std::uint64_t i = e; i < end; ++i) {
    const std::uint64_t start = graph.indptr[graph.indices[i]];
    if (start < graph.indices.size()) {
      __builtin_prefetch(&graph.indices[start]);
      __builtin_prefetch(&graph.weights[start]);
    }
  }
  while (e < end) {
    const std::uint32_t b = graph.indices[e];
    std::uint64_t forward = 0;
    std::uint64_t run_end = e;
    for (; run_end < end && graph.indices[run_end] == b; ++run_end) {
      forward += graph.weights[run_end];
    }
    const std::uint64_t backward = weight_between(graph, b, a);
    const std::uint64_t difference = forward > backward ? forward - backward : backward - forward;
    if (difference > kSymmetryTolerance) return e;
    e = run_end;
  }
  return end;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> asymmetry(const Fine& graph,
                                                                  threads::Pool& pool) {
  const auto row = pool.find_first(0, graph.nodes(), [&](std::size_t a) {
    return first_asymmetric_entry(graph, static_cast<std::uint32_t>(a)) < graph.indptr[a + 1];
  });
  if (!row) return std::nullopt;
  const auto a = static_cast<std::uint32_t>(*row);
  return std::pair{a, graph.indices[first_asymmetric_entry(graph, a)]};
}

}  // namespace morva::leiden
