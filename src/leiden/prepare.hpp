// Intake and preparation of the graph at the start of the Leiden job: the checks that need a
// pool, the fixed-point weights, the reverse Cuthill-McKee order, the prepared `Fine` graph
// with its self-loops set apart, and the symmetry test.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "leiden/driver.hpp"
#include "leiden/graph.hpp"
#include "leiden/profile.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// The prepared graph and what the driver keeps beside it.
//   self_loop  per prepared node: sum of the integer weights of its input row's entries whose
//              column is the row itself (not in graph's adjacency, but in its strength)
//   order      prepared id -> input id (equal to graph.key)
//   start      the `initial` partition in prepared order, renumbered by first appearance in
//              prepared order; absent when the call gave no `initial`
//   started    when the intake clock started (after the checks); the "leiden total" line
//              measures from here
//   rounded_to_zero  entries of the rows whose positive weight became integer 0
struct Prepared {
  Fine graph;
  std::vector<std::uint64_t> self_loop;
  std::vector<std::uint32_t> order;
  std::optional<std::vector<std::uint32_t>> start;
  Clock::time_point started;
  std::uint64_t rounded_to_zero = 0;  // input entries whose positive weight rounded to 0
};

// Copies indptr and indices first (the caller's arrays may change while the job runs), then
// runs the job's graph checks in order (indptr length, indices/data length, node limit, CSR
// index, column range, edge weights) and, when they pass, prepares the graph and tests its
// symmetry. Results:
//   - a failure value (invalid input) with the exact message of the first failed check or of
//     the symmetry test;
//   - nullopt when there is nothing to cluster (n_nodes is 0 or no weight is positive): the
//     job then answers every node alone (labels 0 .. n-1), modularity 0.0, no round cap,
//     ignoring `initial`; nothing is prepared or printed;
//   - the prepared graph otherwise. When `profiling`, the "leiden order" line has been printed.
// Runs its parallel steps on `pool` (call it from inside the pool's job). `options.reorder`
// selects RCM or the identity order; `options.initial` (input order, already renumbered) is
// carried into prepared order.
Result<std::optional<Prepared>> prepare(const GraphInput& input, const RunOptions& options,
                                        threads::Pool& pool, bool profiling);

}  // namespace morva::leiden
