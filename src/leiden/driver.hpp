// The Leiden job: preparation of the graph, then repeated runs of levels, the modularity of the
// final partition, mapping back to input ids and numbering by size. Pure C++, no Python: the
// entry calls `run` inside run_released and turns the outcome into Python objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// The caller's arrays, borrowed read-only for the whole job (never written; the index arrays
// are copied at its start, see prepare). `data`
// holds either float32 or float64 weights; float32 values are widened exactly when used.
struct GraphInput {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::variant<std::span<const float>, std::span<const double>> data;
  std::uint64_t n_nodes = 0;
};

// The converted parameters of leiden_csr. `initial`, when present, holds one label per input
// node, already taken as its low 32 bits and renumbered by first appearance in input order.
struct RunOptions {
  double resolution = 1.0;
  std::int64_t n_iterations = 2;
  std::optional<std::vector<std::uint32_t>> initial;
  std::uint64_t max_levels = 1000;
  bool reorder = true;
  std::optional<std::uint64_t> seed = 0;  // nullopt: greedy refinement
  double theta = 0.01;
};

// What a successful job hands back: one label per input node (0 .. c-1, largest community 0,
// equal sizes by lowest input id), the modularity at `resolution` of that partition, and whether
// some local move stopped at its round cap (the entry turns that into the RuntimeWarning).
struct Outcome {
  std::vector<std::uint32_t> membership;
  double modularity = 0.0;
  bool round_cap_hit = false;
  std::uint64_t rounded_to_zero = 0;  // input entries whose positive weight rounded to 0
};

// The whole job. Runs on `pool` (call it from inside pool.install, as run_released does); reads
// `stop` before each level, inside local moving and after each run. Failures are values:
// Failure::invalid_input with the exact message of a failed graph check, or "interrupted" when
// the stop flag ended the work (the entry raises the pending signal instead). Throws
// std::bad_alloc when memory runs out and InternalFailure on a violated internal check.
Result<Outcome> run(const GraphInput& graph, const RunOptions& options, threads::Pool& pool,
                    const std::atomic<bool>& stop);

}  // namespace morva::leiden
