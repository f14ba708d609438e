// The level graph of every level after the first: the graph aggregated by a level's partition.
#pragma once

#include <cstdint>

#include "leiden/graph.hpp"

namespace morva::leiden {

// Like Fine (graph.hpp), but with 64-bit weights: an aggregated weight sums many prepared
// weights of up to 2^30 each.
//   indptr   n + 1 row offsets, first 0
//   indices  neighbour ids, ascending within a row, never the row itself (internal edges of a
//            community are dropped; their weight stays in the node's strength)
//   weights  summed integer weights between two communities
//   strength sum of the members' strengths
//   key      smallest input node id among the input nodes the node stands for
using Coarse = LevelGraph<std::uint64_t>;

}  // namespace morva::leiden
