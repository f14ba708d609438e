#include "leiden/prepare.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>

#include "leiden/build.hpp"
#include "leiden/checks.hpp"
#include "leiden/parallel.hpp"
#include "leiden/rcm.hpp"
#include "leiden/renumber.hpp"
#include "leiden/resident.hpp"
#include "leiden/symmetry.hpp"
#include "leiden/weights.hpp"

namespace morva::leiden {
namespace {

// Arrays of this many items or more are copied by the pool.
constexpr std::size_t kParallelCopyMin = std::size_t{1} << 16;

std::vector<std::uint32_t> node_order(const GraphInput& input, bool reorder, threads::Pool& pool) {
  if (reorder) return rcm_order(input.indptr, input.indices, pool);
  std::vector<std::uint32_t> identity(input.n_nodes);
  std::iota(identity.begin(), identity.end(), 0u);
  return identity;
}

std::vector<std::uint32_t> inverse(std::span<const std::uint32_t> order) {
  std::vector<std::uint32_t> pos(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) pos[order[k]] = static_cast<std::uint32_t>(k);
  return pos;
}

// A private copy of a caller's array, written by the pool's threads: the copy of a large graph
// is mostly page faults on fresh memory, which then fall on every thread instead of one.
template <class T>
std::unique_ptr<T[]> copy_of(std::span<const T> from, threads::Pool& pool) {
  auto to = std::make_unique_for_overwrite<T[]>(from.size());
  loop(pool, from.size(), from.size() >= kParallelCopyMin, [&](std::size_t lo, std::size_t hi) {
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(lo),
              from.begin() + static_cast<std::ptrdiff_t>(hi), to.get() + lo);
  });
  return to;
}

std::string asymmetry_message(std::uint32_t from, std::uint32_t to) {
  return "the graph is not symmetric: the weights between nodes " + std::to_string(from) +
         " and " + std::to_string(to) +
         " differ in the two directions. Leiden clusters an undirected graph; pass the "
         "connectivities, or A + A.T";
}

}  // namespace

Result<std::optional<Prepared>> prepare(const GraphInput& caller, const RunOptions& options,
                                        threads::Pool& pool, bool profiling) {
  // The job runs with the interpreter lock released, so another Python thread may write into
  // the caller's arrays meanwhile: the index arrays are copied before they are checked, so that
  // every later read sees the checked values. The weights stay where they are: any value read
  // later only changes a weight, never an index (see IntegerWeights).
  const auto indptr = copy_of(caller.indptr, pool);
  const auto indices = copy_of(caller.indices, pool);
  const GraphInput input{std::span<const std::int64_t>(indptr.get(), caller.indptr.size()),
                         std::span<const std::int32_t>(indices.get(), caller.indices.size()),
                         caller.data, caller.n_nodes};

  const Result<double> largest = check_graph(input, pool);
  if (!largest) return largest.failure();
  if (!(largest.value() > 0.0) || input.n_nodes == 0) return std::optional<Prepared>{};

  Prepared prepared;
  prepared.started = Clock::now();
  prepared.order = node_order(input, options.reorder, pool);
  const double order_seconds = seconds_since(prepared.started);

  {
    const std::vector<std::uint32_t> pos = inverse(prepared.order);
    Built built =
        build_graph(input, IntegerWeights(largest.value()), prepared.order, pos, pool);
    prepared.graph = std::move(built.graph);
    prepared.self_loop = std::move(built.self_loop);
    prepared.rounded_to_zero = built.rounded_to_zero;
  }
  const double copy_seconds = seconds_since(prepared.started) - order_seconds;

  if (const auto pair = asymmetry(prepared.graph, pool)) {
    return Failure::invalid_input(
        asymmetry_message(prepared.graph.key[pair->first], prepared.graph.key[pair->second]));
  }
  const double symmetry_seconds = seconds_since(prepared.started) - order_seconds - copy_seconds;
  if (profiling) {
    emit_profile_line(order_line(resident_gb(), order_seconds, copy_seconds, symmetry_seconds,
                                 pool.workers()));
  }

  if (options.initial) {
    const std::vector<std::uint32_t>& initial = *options.initial;
    check(initial.size() == prepared.order.size(), "initial partition has the wrong length");
    std::vector<std::uint32_t> start(prepared.order.size());
    for (std::size_t k = 0; k < start.size(); ++k) start[k] = initial[prepared.order[k]];
    renumber(start);
    prepared.start = std::move(start);
  }
  return std::optional<Prepared>(std::move(prepared));
}

}  // namespace morva::leiden
