// Reverse Cuthill-McKee order of the input graph: a numbering along the graph so that the
// later passes touch memory in order. It changes no result, only speed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "threads/pool.hpp"

namespace morva::leiden {

// The order (prepared id -> input id) of the reverse Cuthill-McKee numbering of the input rows
// indptr[i] .. indptr[i+1] (validated CSR, columns below n). Degree = row length taken as
// unsigned 32-bit, every entry counted. Starts are taken by (degree, id) ascending; each
// breadth-first batch of newly reached nodes is sorted by (degree, id); the whole sequence is
// reversed at the end. Unique for a graph; the start-list sort runs on `pool`.
std::vector<std::uint32_t> rcm_order(std::span<const std::int64_t> indptr,
                                     std::span<const std::int32_t> indices, threads::Pool& pool);

}  // namespace morva::leiden
