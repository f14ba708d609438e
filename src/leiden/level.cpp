/*
 * Runs one level of a Leiden run for a Fine or Coarse graph. Local moving rewrites labels in
 * place, and refinement then splits each community into subsets. Aggregation collapses those
 * subsets into the next, smaller graph. The time of each phase is added into totals, and profile
 * lines are written when asked for. The template is compiled only for the two graph types
 * instantiated at the end of the file.
 */
#include "leiden/level.hpp"

#include "leiden/graph.hpp"
#include "leiden/local_move.hpp"
#include "leiden/profile.hpp"
#include "leiden/refine.hpp"
#include "leiden/renumber.hpp"
#include "leiden/resident.hpp"
#include "leiden/trim.hpp"

namespace morva::leiden {

template <class Graph>
std::optional<LevelResult> level(const Graph& graph, std::span<std::uint32_t> labels,
                                 const LevelParams& params, std::uint64_t salt,
                                 ProfileTotals& totals, threads::Pool& pool) {
  const std::size_t n = graph.nodes();
  const bool large = n > kTrimMinNodes;
  const auto started = Clock::now();
  const std::uint64_t rounds = local_move(graph, labels, params, salt, totals, pool, started);
  const double move_s = seconds_since(started);
  totals.move_seconds += move_s;
  // Graphs above kTrimMinNodes hand freed memory back after each phase.
  if (large) release_free_memory();
  const std::uint32_t communities = renumber(labels);
  // Labels are already renumbered at this point; equal counts mean every node is alone, so there
  // is nothing to aggregate.
  if (communities == n) return std::nullopt;

  const auto refine_started = Clock::now();
  std::vector<std::uint32_t> node_map =
      refine(graph, std::span<const std::uint32_t>(labels), communities, params, salt, pool);
  const double refine_s = seconds_since(refine_started);
  totals.refine_seconds += refine_s;
  if (large) release_free_memory();
  std::uint32_t new_nodes = renumber(node_map);
  // If refinement left every node alone, the level aggregates by the local-move communities
  // instead, so the graph still shrinks. Worked case: n = 6 and communities = 2 give a map equal
  // to labels with 2 new nodes.
  if (new_nodes == n) {
    node_map.assign(labels.begin(), labels.end());
    new_nodes = communities;
  }

  const auto aggregate_started = Clock::now();
  double rows_s = 0, copy_s = 0;
  LevelResult result = aggregate(graph, std::move(node_map), new_nodes,
                                 std::span<const std::uint32_t>(labels), pool, rows_s, copy_s);
  const double aggregate_s = seconds_since(aggregate_started);
  totals.aggregate_seconds += aggregate_s;
  // The aggregate line needs a large graph and a profiling request; the level line depends on
  // params.profiling alone.
  if (large && profiling_requested()) {
    emit_profile_line(aggregate_line(n, resident_gb(), aggregate_s, rows_s, copy_s));
  }
  if (params.profiling) {
    emit_profile_line(level_line(
        {resident_gb(), n, communities, new_nodes, move_s, rounds, refine_s, aggregate_s}));
  }
  return result;
}

template std::optional<LevelResult> level<Fine>(const Fine&, std::span<std::uint32_t>,
                                                const LevelParams&, std::uint64_t, ProfileTotals&,
                                                threads::Pool&);
template std::optional<LevelResult> level<Coarse>(const Coarse&, std::span<std::uint32_t>,
                                                  const LevelParams&, std::uint64_t, ProfileTotals&,
                                                  threads::Pool&);

}  // namespace morva::leiden
