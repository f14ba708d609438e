// The prepared first-level graph of a Leiden call: integer weights, prepared numbering, no
// self-loops in the adjacency. Built once per call by `prepare` and shared by every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::leiden {

// Level graph with 32-bit integer weights (the input weights scaled so that the largest is
// 2^30, see weights.hpp). Node k of the prepared graph is input node key[k].
//   indptr   n + 1 row offsets, first 0, last = indices.size()
//   indices  neighbour ids, ascending within a row, never the row itself; repeated columns of
//            the input stay as separate (adjacent) entries
//   weights  integer weight of each entry (0 for input weights below the rounding threshold)
//   strength sum of the integer weights of every entry of the input row, self-loops included
//            once (so the total strength counts each self-loop once, each other edge twice)
//   key      the node's input id; every tie-break of the algorithm uses it, never k itself
// Fine and Coarse (coarse.hpp) are this one record with another weight width.
template <typename Weight>
struct LevelGraph {
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<Weight> weights;
  std::vector<std::uint64_t> strength;
  std::vector<std::uint32_t> key;

  std::size_t nodes() const { return strength.size(); }
  std::size_t entries() const { return indices.size(); }
};

using Fine = LevelGraph<std::uint32_t>;

}  // namespace morva::leiden
