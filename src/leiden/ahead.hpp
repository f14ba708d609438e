// The ahead test's sums: how much strength moves ahead of each accepted proposal within its
// group, in priority order.
#pragma once

#include <cstdint>
#include <span>

#include "threads/pool.hpp"

namespace morva::leiden {

// Marks a proposal that belongs to no group (a move to a new community, grouped by target).
inline constexpr std::uint32_t kNoGroup = 0xffffffffu;

// For proposal i (group[i], priority[i], strength[i] = its node's strength) writes to out[i] the
// sum of strength[j] over the proposals j of the same group that come before i in (priority,
// position) order; 0 for proposals without a group or alone in theirs. `counter` has one zeroed
// entry per community (group ids are below its size) and is left zeroed. Priorities must be
// unique. Runs on the pool when there are more than 4095 proposals.
void ahead(std::span<const std::uint32_t> group, std::span<const std::uint64_t> priority,
           std::span<const std::uint64_t> strength, std::span<std::uint32_t> counter,
           std::span<std::uint64_t> out, threads::Pool& pool);

}  // namespace morva::leiden
