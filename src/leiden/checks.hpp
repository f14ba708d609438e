// The graph checks of the Leiden job, in their fixed order; the first failure ends the call.
#pragma once

#include "common/errors.hpp"
#include "leiden/driver.hpp"
#include "threads/pool.hpp"

namespace morva::leiden {

// Checks, in order: len(indptr) = n_nodes + 1; len(indices) = len(data); n_nodes at most
// 4294967293; indptr starts at 0, never decreases and never exceeds nnz; every column in
// [0, n_nodes); every weight (all nnz of them, also beyond indptr[n_nodes]) finite and not
// negative (-0.0 passes). Returns the largest weight of the entries up to indptr[n_nodes]
// (0.0 when there are none), or an invalid-input failure with the check's exact message.
// Column and weight checks run on `pool`; both report the first offender in entry order, for
// every worker count.
Result<double> check_graph(const GraphInput& input, threads::Pool& pool);

}  // namespace morva::leiden
