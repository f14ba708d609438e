#include "leiden/build.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace morva::leiden {
namespace {

constexpr std::size_t kRowsPerChunk = 4096;
constexpr std::size_t kRowsAhead = 8;

// (prepared column, integer weight) packed so that integer order sorts by column, then weight:
// a unique order even for repeated columns.
std::uint64_t pack(std::uint32_t column, std::uint32_t weight) {
  return (static_cast<std::uint64_t>(column) << 32) | weight;
}

void sort_row(std::span<std::uint64_t> pairs) {
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      const std::uint64_t item = pairs[i];
      std::size_t j = i;
      for (; j > 0 && pairs[j - 1] > item; --j) pairs[j] = pairs[j - 1];
      pairs[j] = item;
    }
  } else {
    std::sort(pairs.begin(), pairs.end());
  }
}

}  // namespace

Built build_graph(const GraphInput& input, const IntegerWeights& to_integer,
                  std::span<const std::uint32_t> order, std::span<const std::uint32_t> pos,
                  threads::Pool& pool) {
  const auto& indptr = input.indptr;
  const auto& indices = input.indices;
  const WeightView weights(input.data);
  const std::size_t n = order.size();

  const auto lengths = pool.collect<std::uint64_t>(n, [&](std::size_t k) {
    const std::uint32_t row = order[k];
    std::uint64_t length = 0;
    for (auto e = indptr[row]; e < indptr[row + 1]; ++e) {
      length += static_cast<std::uint32_t>(indices[e]) != row;
    }
    return length;
  });

  Built built;
  Fine& graph = built.graph;
  graph.indptr.resize(n + 1);
  graph.indptr[0] = 0;
  for (std::size_t k = 0; k < n; ++k) graph.indptr[k + 1] = graph.indptr[k] + lengths[k];
  const std::uint64_t m = graph.indptr[n];
  graph.indices.resize(m);
  graph.weights.resize(m);
  graph.strength.resize(n);
  graph.key.assign(order.begin(), order.end());
  built.self_loop.resize(n);

  const std::size_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
  std::atomic<std::uint64_t> rounded_to_zero{0};  // an integer sum: the same in every order
  pool.for_each(0, chunks, [&](std::size_t chunk) {
    std::vector<std::uint64_t> pairs;  // reused by every row of the chunk
    const std::size_t end = std::min(n, (chunk + 1) * kRowsPerChunk);
    for (std::size_t k = chunk * kRowsPerChunk; k < end; ++k) {
      const std::uint32_t row = order[k];
      // Rows are visited in prepared order, which jumps around the input, and every column
      // goes through `pos`: ask for the memory of the rows ahead, and for this row's `pos`
      // entries, before the loop below waits for them one by one. (Inline on purpose: a helper
      // holding only prefetches counts as pure and is dropped by the compiler.)
      if (k + kRowsAhead < end) __builtin_prefetch(&indptr[order[k + kRowsAhead]]);
      if (k + kRowsAhead / 2 < end) {
        const auto ahead = static_cast<std::size_t>(indptr[order[k + kRowsAhead / 2]]);
        if (ahead < indices.size()) {
          __builtin_prefetch(&indices[ahead]);
          __builtin_prefetch(weights.address(ahead));
        }
      }
      for (auto e = indptr[row]; e < indptr[row + 1]; ++e) {
        __builtin_prefetch(&pos[static_cast<std::uint32_t>(indices[e])]);
      }
      std::uint64_t strength = 0;
      std::uint64_t self_loop = 0;
      std::uint64_t zeros = 0;
      pairs.clear();
      for (auto e = indptr[row]; e < indptr[row + 1]; ++e) {
        const double input_weight = weights[static_cast<std::size_t>(e)];
        const std::uint32_t weight = to_integer(input_weight);
        zeros += weight == 0 && input_weight > 0.0;
        const auto column = static_cast<std::uint32_t>(indices[e]);
        strength += weight;
        if (column == row) {
          self_loop += weight;
        } else {
          pairs.push_back(pack(pos[column], weight));
        }
      }
      sort_row(pairs);
      const std::uint64_t first = graph.indptr[k];
      check(pairs.size() == graph.indptr[k + 1] - first, "prepared row length changed");
      for (std::size_t j = 0; j < pairs.size(); ++j) {
        graph.indices[first + j] = static_cast<std::uint32_t>(pairs[j] >> 32);
        graph.weights[first + j] = static_cast<std::uint32_t>(pairs[j]);
      }
      graph.strength[k] = strength;
      built.self_loop[k] = self_loop;
      if (zeros != 0) rounded_to_zero.fetch_add(zeros, std::memory_order_relaxed);
    }
  });
  built.rounded_to_zero = rounded_to_zero.load();
  return built;
}

}  // namespace morva::leiden
