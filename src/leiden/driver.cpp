/*
 * Runs a whole Leiden job: `prepare` validates the input and builds the Fine graph, then
 * `leiden_once` runs levels, composing each level's node_map into one map from prepared nodes to
 * the latest level's nodes, until a level yields nothing, max_levels is reached or stop is set.
 * `run` repeats runs, each after the first starting from the previous labels, either a fixed
 * number of times or until a run returns its own start. It then scores modularity and writes the
 * labels back by input id through `key`. The stop flag is read before each level and after each
 * run.
 */
#include "leiden/driver.hpp"

#include <memory>
#include <numeric>

#include "leiden/coarse.hpp"
#include "leiden/hash.hpp"
#include "leiden/level.hpp"
#include "leiden/modularity.hpp"
#include "leiden/parallel.hpp"
#include "leiden/params.hpp"
#include "leiden/prepare.hpp"
#include "leiden/profile.hpp"
#include "leiden/renumber.hpp"
#include "leiden/trim.hpp"

namespace morva::leiden {
namespace {

// Runs when n_iterations is negative: repeat until a run changes nothing, at most this many.
constexpr std::uint64_t kMaxRuns = 1000;

std::vector<std::uint32_t> identity(std::size_t n) {
  std::vector<std::uint32_t> labels(n);
  std::iota(labels.begin(), labels.end(), std::uint32_t{0});
  return labels;
}

// One run from `start` (or singletons): levels until one aggregates nothing, max_levels is
// reached or the stop flag is set. Returns the run's partition of the prepared nodes,
// renumbered.
std::vector<std::uint32_t> leiden_once(const Fine& fine, const std::vector<std::uint32_t>* start,
                                       std::uint64_t run_index, std::uint64_t max_levels,
                                       const LevelParams& params, ProfileTotals& totals,
                                       threads::Pool& pool) {
  const std::size_t n = fine.nodes();
  // node_map[i] is the current level's node that stands for prepared node i; on the first level
  // that is i itself.
  std::vector<std::uint32_t> node_map = identity(n);
  std::vector<std::uint32_t> partition = start != nullptr ? *start : identity(n);
  std::unique_ptr<Coarse> coarse;  // the latest aggregated graph, none on the first level
  for (std::uint64_t l = 0; l < max_levels; ++l) {
    if (params.stop.load(std::memory_order_relaxed)) break;
    const std::uint64_t stream = salt(run_index, l);
    std::optional<LevelResult> result =
        coarse ? level(*coarse, std::span<std::uint32_t>(partition), params, stream, totals, pool)
               : level(fine, std::span<std::uint32_t>(partition), params, stream, totals, pool);
    if (!result) break;
    const std::vector<std::uint32_t>& map = result->node_map;
    // Composes the maps: if prepared node 5 sits in level node 2 and map[2] = 0, it now sits in
    // node 0.
    loop(pool, n, n > kParallelMin - 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) node_map[i] = map[node_map[i]];
    });
    partition = std::move(result->next);
    // The previous aggregated graph is released before the new one takes its place.
    coarse.reset();
    coarse = std::make_unique<Coarse>(std::move(result->graph));
  }
  std::vector<std::uint32_t> labels(n);
  // Every prepared node takes the label of the last-level node it ended in.
  for (std::size_t i = 0; i < n; ++i) labels[i] = partition[node_map[i]];
  renumber(labels);
  return labels;
}

}  // namespace

Result<Outcome> run(const GraphInput& graph, const RunOptions& options, threads::Pool& pool,
                    const std::atomic<bool>& stop) {
  const bool profiling = profiling_requested();
  Result<std::optional<Prepared>> prepared_or = prepare(graph, options, pool, profiling);
  if (!prepared_or) return prepared_or.failure();
  // Prepared nothing, yet no failure: each input node gets its own label.
  if (!prepared_or.value()) {
    Outcome alone;
    alone.membership = identity(graph.n_nodes);
    return alone;
  }
  Prepared& prepared = *prepared_or.value();
  const Fine& fine = prepared.graph;
  const std::size_t n = fine.nodes();

  std::uint64_t total_strength = 0;
  for (const std::uint64_t s : fine.strength) total_strength += s;
  const LevelParams params{
      options.resolution,       options.resolution / static_cast<double>(total_strength),
      options.seed.value_or(0), options.theta,
      kInverseWeightScale,      stop,
      options.seed.has_value(), profiling};
  ProfileTotals totals;

  const bool until_stable = options.n_iterations < 0;
  // A negative count means at most kMaxRuns runs with a stability test, 0 counts as one run, and 3
  // gives three runs.
  const std::uint64_t runs = until_stable ? kMaxRuns
                             : options.n_iterations == 0
                                 ? 1
                                 : static_cast<std::uint64_t>(options.n_iterations);
  std::optional<std::vector<std::uint32_t>> start = std::move(prepared.start);
  std::vector<std::uint32_t> labels;
  for (std::uint64_t t = 0;;) {
    labels =
        leiden_once(fine, start ? &*start : nullptr, t, options.max_levels, params, totals, pool);
    if (stop.load(std::memory_order_relaxed)) return Failure::invalid_input("interrupted");
    ++t;
    // The first run has a start only when prepare supplied one; without it, the test waits for the
    // second run.
    if (until_stable && start) {
      if (labels == *start || t == kMaxRuns) break;
    } else if (t == runs) {
      break;
    }
    // The next run starts from this run's labels.
    start = labels;
  }
  start.reset();
  // Freed memory is handed back on large graphs before modularity is computed.
  if (n > kTrimMinNodes) release_free_memory();

  Outcome outcome;
  outcome.modularity = modularity(fine, prepared.self_loop, labels, options.resolution, pool);
  outcome.membership.assign(n, 0);
  // key[k] is the input id of prepared node k, so membership ends up indexed by input node.
  for (std::size_t k = 0; k < n; ++k) outcome.membership[fine.key[k]] = labels[k];
  order_by_size(outcome.membership);
  outcome.round_cap_hit = totals.round_cap_hit;
  outcome.rounded_to_zero = prepared.rounded_to_zero;
  if (profiling) {
    emit_profile_line(total_line(totals.move_seconds, totals.refine_seconds,
                                 totals.aggregate_seconds, totals.rounds,
                                 seconds_since(prepared.started)));
  }
  return outcome;
}

}  // namespace morva::leiden
