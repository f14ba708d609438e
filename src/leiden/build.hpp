// The prepared first-level graph, built from the validated input in a given node order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "leiden/driver.hpp"
#include "leiden/graph.hpp"
#include "leiden/weights.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

struct Built {
  Fine graph;
  std::vector<std::uint64_t> self_loop;
  std::uint64_t rounded_to_zero = 0;  // entries with a positive weight that became integer 0
};

// Builds the Fine graph in prepared numbering: prepared row k is input row order[k] with its
// self-loop entries moved to self_loop[k], its columns renumbered by `pos` (the inverse of
// `order`) and sorted ascending (repeated columns stay as separate entries, ordered by weight),
// its weights turned into integers; strength[k] sums every entry of the row, self-loops
// included; key[k] = order[k]; rounded_to_zero counts the entries of the rows whose positive
// weight rounded to 0. Rows are built in chunks of 4096 on `pool`, each chunk writing
// only its own slices, so the graph does not depend on the worker count.
Built build_graph(const GraphInput& input, const IntegerWeights& to_integer,
                  std::span<const std::uint32_t> order, std::span<const std::uint32_t> pos,
                  threads::Pool& pool);

}  // namespace morva::leiden
