// The quality of the final partition and its final numbering.
#pragma once

#include <cstdint>
#include <span>

#include "leiden/graph.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// Modularity at `resolution` of `labels` (prepared numbering, one per node) on the prepared
// graph with its self-loops: sum over communities a, in label order, of
// I_a - resolution * K_a^2 / T, divided by T (T the total strength); 0.0 when T is 0. The
// integer sums are exact; the float sum runs in label order. The rows are read on `pool` (call
// it from inside the pool's job).
double modularity(const Fine& graph, std::span<const std::uint64_t> self_loop,
                  std::span<const std::uint32_t> labels, double resolution, threads::Pool& pool);

// Renumbers `labels` (input node order) by community size, largest first; equal sizes in the
// order of their smallest node id.
void order_by_size(std::span<std::uint32_t> labels);

}  // namespace morva::leiden
