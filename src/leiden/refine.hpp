// Refinement, the second phase of a level: inside every community of the local move, nodes
// that start alone merge into well-connected sub-communities, each community on one worker in
// an order fixed by a hash of the seed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "leiden/params.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// XORed into the seed so that the refinement's hashes differ from the local move's.
inline constexpr std::uint64_t kRefineSeedMask = 0x5ef14e0000000000ULL;

// The refined partition of `graph` (Fine or Coarse) under `labels` (the renumbered local-move
// partition, labels below `communities`): one refined id per node, a refined community being
// named after a node of it; not renumbered. With params.seed_given a member joins a candidate
// drawn with weights exp(gain / theta), otherwise the best one. When profiling and the graph
// has more than 100000 nodes, prints the "  refine" line.
template <class Graph>
std::vector<std::uint32_t> refine(const Graph& graph, std::span<const std::uint32_t> labels,
                                  std::uint32_t communities, const LevelParams& params,
                                  std::uint64_t salt, threads::Pool& pool);

// The uniform draw in [0, 1) of the node with `key` (53 bits of a hash).
double refine_draw(std::uint64_t seed, std::uint64_t salt, std::uint32_t key);

}  // namespace morva::leiden
