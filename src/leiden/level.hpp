// One level of a Leiden run: local moving, refinement and aggregation into a smaller graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "leiden/coarse.hpp"
#include "leiden/params.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// What a level that aggregated hands to the next one.
//   graph      the aggregated graph (its nodes: the communities of node_map)
//   node_map   for every node of the level, its node in `graph`
//   next       for every node of `graph`, its community after local moving (renumbered); the
//              next level starts from it
struct LevelResult {
  Coarse graph;
  std::vector<std::uint32_t> node_map;
  std::vector<std::uint32_t> next;
};

// Runs one level on `graph` (Fine or Coarse) from `labels` (one label per node, each below the
// node count), which is left holding the level's renumbered local-move partition. Returns the
// aggregated level, or nullopt when local moving merged nothing (every node alone).
template <class Graph>
std::optional<LevelResult> level(const Graph& graph, std::span<std::uint32_t> labels,
                                 const LevelParams& params, std::uint64_t salt,
                                 ProfileTotals& totals, threads::Pool& pool);

// Aggregated blocks hold at most this many consecutive new nodes, and close early once their
// members' entries reach kAggregateBlockWork; a wave holds kWaveBlocksPerThread blocks per pool
// thread when there are enough new nodes, or entries, to run blocks in parallel.
inline constexpr std::size_t kAggregateBlock = 1024;
inline constexpr std::uint64_t kAggregateBlockWork = std::uint64_t{1} << 17;
inline constexpr std::uint64_t kAggregateParallelWork = std::uint64_t{1} << 16;
inline constexpr std::size_t kWaveBlocksPerThread = 4;

// The level graph of `graph` aggregated by `node_map` (new node of each node, renumbered by
// first appearance, `new_nodes` of them), and the next partition from `labels` (the
// local-move partition; all members of a new node share one label). Seconds spent in the
// row and copy steps are added to `rows_s` and `copy_s`.
template <class Graph>
LevelResult aggregate(const Graph& graph, std::vector<std::uint32_t> node_map,
                      std::uint32_t new_nodes, std::span<const std::uint32_t> labels,
                      threads::Pool& pool, double& rows_s, double& copy_s);

}  // namespace morva::leiden
