#include "leiden/symmetry.hpp"

#include <algorithm>
#include <atomic>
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
  // Runs only once the fast test has failed, to name the pair: no prefetching here.
  std::uint64_t e = graph.indptr[a];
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

// What the rows [lo, hi) contribute to the fast test: false when an entry above the diagonal
// differs from its mirror; else adds to `lower_heavy` the entries below the diagonal heavier
// than the tolerance and to `mirrored_heavy` the mirrors found for the entries above it that
// are. Every entry below the diagonal either has its mirror above it, which the same test
// covers, or none, in which case it must be light: symmetric iff the two counts agree.
bool upper_entries_match(const Fine& graph, std::size_t lo, std::size_t hi,
                         std::uint64_t& lower_heavy, std::uint64_t& mirrored_heavy) {
  for (std::size_t row = lo; row < hi; ++row) {
    const auto a = static_cast<std::uint32_t>(row);
    const std::uint64_t end = graph.indptr[a + 1];
    std::uint64_t e = graph.indptr[a];
    // The mirrors lie in other rows somewhere in memory: ask for them all before reading any.
    // (Inline on purpose: a helper holding only prefetches counts as pure and is dropped.)
    for (std::uint64_t i = e; i < end; ++i) {
      if (graph.indices[i] > a) __builtin_prefetch(&graph.indptr[graph.indices[i]]);
    }
    for (std::uint64_t i = e; i < end; ++i) {
      if (graph.indices[i] < a) continue;
      const std::uint64_t start = graph.indptr[graph.indices[i]];
      if (start < graph.indices.size()) {
        __builtin_prefetch(&graph.indices[start]);
        __builtin_prefetch(&graph.weights[start]);
      }
    }
    while (e < end) {
      const std::uint32_t b = graph.indices[e];
      std::uint64_t forward = 0;
      for (; e < end && graph.indices[e] == b; ++e) forward += graph.weights[e];
      if (b < a) {
        lower_heavy += forward > kSymmetryTolerance;
        continue;
      }
      const std::uint64_t backward = weight_between(graph, b, a);
      const std::uint64_t difference = forward > backward ? forward - backward : backward - forward;
      if (difference > kSymmetryTolerance) return false;
      mirrored_heavy += backward > kSymmetryTolerance;
    }
  }
  return true;
}

// The fast test: half the lookups of the entry-by-entry scan, and no first pair to name.
bool symmetric(const Fine& graph, threads::Pool& pool) {
  std::atomic<bool> mismatch{false};
  std::atomic<std::uint64_t> lower_heavy{0}, mirrored_heavy{0};  // integer sums: any order
  pool.for_ranges(0, graph.nodes(), 1024, [&](std::size_t lo, std::size_t hi) {
    if (mismatch.load(std::memory_order_relaxed)) return;
    std::uint64_t lower = 0, mirrored = 0;
    if (!upper_entries_match(graph, lo, hi, lower, mirrored)) {
      mismatch.store(true, std::memory_order_relaxed);
      return;
    }
    lower_heavy.fetch_add(lower, std::memory_order_relaxed);
    mirrored_heavy.fetch_add(mirrored, std::memory_order_relaxed);
  });
  return !mismatch.load() && lower_heavy.load() == mirrored_heavy.load();
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> asymmetry(const Fine& graph,
                                                                 threads::Pool& pool) {
  if (symmetric(graph, pool)) return std::nullopt;
  // Asymmetric: the scan that names the first pair in (row, entry) order.
  const auto row = pool.find_first(0, graph.nodes(), [&](std::size_t a) {
    return first_asymmetric_entry(graph, static_cast<std::uint32_t>(a)) < graph.indptr[a + 1];
  });
  if (!row) return std::nullopt;
  const auto a = static_cast<std::uint32_t>(*row);
  return std::pair{a, graph.indices[first_asymmetric_entry(graph, a)]};
}

}  // namespace morva::leiden
