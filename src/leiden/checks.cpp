#include "leiden/checks.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "leiden/float_text.hpp"
#include "leiden/weights.hpp"

namespace morva::leiden {
namespace {

constexpr std::uint64_t kMostNodes = 4294967293ULL;  // 2^32 - 3
constexpr std::size_t kEntriesPerTask = 1 << 16;

bool bad_weight(double w) { return !std::isfinite(w) || w < 0.0; }

// Per block of entries: its first bad weight (or the block's end) and its largest weight.
struct WeightBlock {
  std::size_t first_bad = 0;
  double largest = 0.0;
};

// One pass over every weight; blocks are combined in entry order, so the first bad weight and
// the maximum do not depend on the scheduling. Every weight is checked, but the largest is
// taken over the entries of the rows only (the first `used`): entries beyond the last row take
// no part, so they must not set the scale of the others either (a heavy one would round every
// real weight to 0).
Result<double> check_weights(const WeightView& weights, std::size_t used, threads::Pool& pool) {
  const std::size_t nnz = weights.size();
  const std::size_t blocks = (nnz + kEntriesPerTask - 1) / kEntriesPerTask;
  const auto summary = pool.collect<WeightBlock>(blocks, [&](std::size_t b) {
    const std::size_t lo = b * kEntriesPerTask;
    const std::size_t hi = std::min(nnz, lo + kEntriesPerTask);
    WeightBlock block{hi, 0.0};
    for (std::size_t i = lo; i < hi; ++i) {
      const double w = weights[i];
      if (bad_weight(w)) {
        block.first_bad = i;
        break;
      }
      if (i < used) block.largest = std::max(block.largest, w);
    }
    return block;
  });
  double largest = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t hi = std::min(nnz, (b + 1) * kEntriesPerTask);
    if (summary[b].first_bad < hi) {
      return Failure::invalid_input("edge weight " + float_text(weights[summary[b].first_bad]) +
                                    " is negative or not finite");
    }
    largest = std::max(largest, summary[b].largest);
  }
  return largest;
}

}  // namespace

Result<double> check_graph(const GraphInput& input, threads::Pool& pool) {
  const auto& indptr = input.indptr;
  const auto& indices = input.indices;
  const WeightView weights(input.data);
  const std::uint64_t n = input.n_nodes;

  if (indptr.empty() || indptr.size() - 1 != n) {
    return Failure::invalid_input("indptr has " + std::to_string(indptr.size()) +
                                  " entries for " + std::to_string(n) + " nodes");
  }
  if (indices.size() != weights.size()) {
    return Failure::invalid_input("indices and data differ in length");
  }
  if (n > kMostNodes) {
    return Failure::invalid_input(std::to_string(n) +
                                  " nodes are more than this implementation holds");
  }

  const auto nnz = static_cast<std::int64_t>(indices.size());
  const auto broken = pool.find_first(0, indptr.size(), [&](std::size_t i) {
    const std::int64_t previous = i == 0 ? 0 : indptr[i - 1];
    return indptr[i] < previous || indptr[i] > nnz || (i == 0 && indptr[0] != 0);
  });
  if (broken) return Failure::invalid_input("indptr is not a valid CSR index");

  const auto column = pool.find_first(0, indices.size(), [&](std::size_t i) {
    return indices[i] < 0 || static_cast<std::uint64_t>(indices[i]) >= n;
  });
  if (column) {
    return Failure::invalid_input("column index " + std::to_string(indices[*column]) +
                                  " out of range");
  }
  return check_weights(weights, static_cast<std::size_t>(indptr[n]), pool);
}

}  // namespace morva::leiden
