// The symmetry test of the prepared graph: Leiden clusters undirected graphs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "leiden/graph.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// Largest difference, in integer weight units, tolerated between the two directions of an
// edge: about 1e-5 of the largest input weight (10737 / 2^30 = 9.9996e-6).
inline constexpr std::uint64_t kSymmetryTolerance = 10737;

// The first asymmetric pair, in (row, entry) order of the prepared numbering, as prepared ids
// (a, b): the weight from a to b differs from the weight from b to a by more than the
// tolerance (an absent direction weighs 0). Repeated entries between the same two nodes are
// compared by their sums, so a symmetric graph that stores an edge in several parts passes.
// nullopt when the graph is symmetric. Rows are tested on `pool`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> asymmetry(const Fine& graph,
                                                                  threads::Pool& pool);

}  // namespace morva::leiden
