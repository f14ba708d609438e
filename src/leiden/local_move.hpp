// Local moving, the first phase of a level: rounds in which every queued node proposes its
// best move on a frozen state, conflicting proposals are resolved by a fixed priority order,
// and the survivors are applied with integer atomics. The result depends only on the graph,
// the partition, the seed and the level's stream number, never on the thread count.
#pragma once

#include <cstdint>
#include <span>

#include "leiden/params.hpp"
#include "leiden/profile.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// Rounds after which a local move stops even with a non-empty queue (the round-cap flag).
inline constexpr std::uint64_t kRoundCap = 1000;

// One node's wish to move, measured on the frozen state of its round.
//   priority  upper 32 bits a hash of (seed, salt, round, key), lower 32 bits the node's key;
//             smaller wins, unique within a round
//   gain      the move's gain in integer-weight units; positive
//   target    the target community, or kNewCommunity
struct Proposal {
  std::uint64_t priority;
  double gain;
  std::uint32_t node;
  std::uint32_t target;
};

inline constexpr std::uint32_t kNewCommunity = 0xffffffffu;

// The priority of the node with `key` in round `round` of the level with stream `salt`.
std::uint64_t move_priority(std::uint64_t seed, std::uint64_t salt, std::uint64_t round,
                            std::uint32_t key);

// Moves nodes of `graph` (Fine or Coarse) between communities; `labels` (one per node, each
// below the node count) is changed in place and not renumbered. Adds its rounds to `totals`
// and sets its round-cap flag after kRoundCap rounds; stops early when params.stop is set.
// Returns the rounds performed. When profiling and the graph has more than 100000 nodes, prints
// the "  move" line; `level_started` is when the level began (its "before" time).
template <class Graph>
std::uint64_t local_move(const Graph& graph, std::span<std::uint32_t> labels,
                         const LevelParams& params, std::uint64_t salt, ProfileTotals& totals,
                         threads::Pool& pool, Clock::time_point level_started);

}  // namespace morva::leiden
