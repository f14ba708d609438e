/*
 * Computes the modularity of a partition on the prepared graph, and renumbers a partition by
 * community size. Both rely on label_count, so every label from 0 to the largest one gets a slot,
 * and unused labels in between get empty slots. modularity first finds each node's weight inside
 * its own community in parallel. It then adds per-community integer strengths and internal weights
 * on one thread, and finally adds the float terms in label order. order_by_size ranks labels by
 * size, then by their lowest node id, and replaces each label with its rank.
 */
#include "leiden/modularity.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "common/errors.hpp"
#include "leiden/parallel.hpp"

namespace morva::leiden {
namespace {

// The result is the largest label plus 1, or 0 for an empty span; labels {0, 3} give 4 slots.
std::size_t label_count(std::span<const std::uint32_t> labels) {
  std::size_t c = 0;
  for (const std::uint32_t label : labels) c = std::max<std::size_t>(c, std::size_t{label} + 1);
  return c;
}

}  // namespace

double modularity(const Fine& graph, std::span<const std::uint64_t> self_loop,
                  std::span<const std::uint32_t> labels, double resolution, threads::Pool& pool) {
  const std::size_t n = graph.nodes();
  check(labels.size() == n && self_loop.size() == n, "modularity: one label per node");
  const std::size_t c = label_count(labels);
  // Each node's weight inside its community is read off its own row, so the pass over every
  // entry runs in parallel; the per-community sums are integers, the same in any order.
  std::vector<std::uint64_t> inside(n);
  loop(pool, n, n >= kParallelMin, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t v = lo; v < hi; ++v) {
      const std::uint32_t a = labels[v];
      std::uint64_t w = self_loop[v];
      for (std::uint64_t e = graph.indptr[v]; e < graph.indptr[v + 1]; ++e) {
        // Only neighbours that carry the node's own label add their weight, so `inside` is the
        // node's self-loop plus its same-community row entries.
        w += labels[graph.indices[e]] == a ? graph.weights[e] : 0;
      }
      inside[v] = w;
    }
  });
  std::vector<std::uint64_t> strength(c, 0), internal(c, 0);
  std::uint64_t total = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t a = labels[v];
    strength[a] += graph.strength[v];
    internal[a] += inside[v];
    total += graph.strength[v];
  }
  // A total of 0 would divide by zero below, so it returns 0.0 instead.
  if (total == 0) return 0.0;
  const double t = static_cast<double>(total);
  double sum = 0.0;
  for (std::size_t a = 0; a < c; ++a) {
    const double k = static_cast<double>(strength[a]);
    // Unused label slots add 0 here. For example, one community with internal 10, strength 10, T
    // 10 and resolution 1 gives 10 - 10 = 0.
    sum = sum + (static_cast<double>(internal[a]) - ((resolution * k) * k) / t);
  }
  return sum / t;
}

void order_by_size(std::span<std::uint32_t> labels) {
  const std::size_t c = label_count(labels);
  std::vector<std::uint64_t> size(c, 0);
  // Labels that are never used keep this maximum and size 0, so they sort after every used label.
  std::vector<std::uint32_t> lowest(c, 0xffffffffu);
  for (std::size_t v = 0; v < labels.size(); ++v) {
    const std::uint32_t a = labels[v];
    size[a] += 1;
    lowest[a] = std::min(lowest[a], static_cast<std::uint32_t>(v));
  }
  std::vector<std::uint32_t> sorted(c);
  std::iota(sorted.begin(), sorted.end(), std::uint32_t{0});
  // Used labels never share a lowest node, so the order is fully determined. Labels {1,1,0,2,2}
  // have sizes 2, 1 and 2 and lowest nodes 0, 2 and 3. They sort as 1, 2, 0, which turns the
  // labels into {0,0,2,1,1}.
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t x, std::uint32_t y) {
    if (size[x] != size[y]) return size[x] > size[y];
    return lowest[x] < lowest[y];
  });
  std::vector<std::uint32_t> rank(c);
  // `rank` inverts `sorted`, mapping each old label to its new position.
  for (std::size_t r = 0; r < c; ++r) rank[sorted[r]] = static_cast<std::uint32_t>(r);
  for (std::uint32_t& label : labels) label = rank[label];
}

}  // namespace morva::leiden
