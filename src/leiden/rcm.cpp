#include "leiden/rcm.hpp"

#include <algorithm>
#include <cstddef>

namespace morva::leiden {
namespace {

constexpr std::size_t kAhead = 8;

// (degree, id) packed so that ordinary integer order is the sort key; ids are unique, so the
// key is too and no sort's stability matters.
std::uint64_t degree_key(std::span<const std::int64_t> indptr, std::uint32_t id) {
  const auto degree = static_cast<std::uint32_t>(indptr[id + 1] - indptr[id]);
  return (static_cast<std::uint64_t>(degree) << 32) | id;
}

void sort_keys(std::span<std::uint64_t> keys) {
  if (keys.size() <= 20) {
    for (std::size_t i = 1; i < keys.size(); ++i) {
      const std::uint64_t item = keys[i];
      std::size_t j = i;
      for (; j > 0 && keys[j - 1] > item; --j) keys[j] = keys[j - 1];
      keys[j] = item;
    }
  } else {
    std::sort(keys.begin(), keys.end());
  }
}

}  // namespace

std::vector<std::uint32_t> rcm_order(std::span<const std::int64_t> indptr,
                                     std::span<const std::int32_t> indices, threads::Pool& pool) {
  const std::size_t n = indptr.size() - 1;
  auto starts = pool.collect<std::uint64_t>(
      n, [&](std::size_t i) { return degree_key(indptr, static_cast<std::uint32_t>(i)); });
  pool.sort(std::span<std::uint64_t>(starts));

  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint64_t> batch;
  for (const std::uint64_t start_key : starts) {
    const auto start = static_cast<std::uint32_t>(start_key);
    if (visited[start]) continue;
    visited[start] = 1;
    order.push_back(start);
    for (std::size_t next = order.size() - 1; next < order.size(); ++next) {
      const std::uint32_t node = order[next];
      // The search jumps between rows: ask for the rows already queued a few places ahead.
      // (Inline on purpose: a helper holding only prefetches counts as pure and is dropped.)
      if (next + kAhead < order.size()) __builtin_prefetch(&indptr[order[next + kAhead]]);
      if (next + kAhead / 2 < order.size()) {
        const auto ahead = static_cast<std::size_t>(indptr[order[next + kAhead / 2]]);
        if (ahead < indices.size()) __builtin_prefetch(&indices[ahead]);
      }
      batch.clear();
      for (auto e = indptr[node]; e < indptr[node + 1]; ++e) {
        const auto neighbour = static_cast<std::uint32_t>(indices[e]);
        if (visited[neighbour]) continue;
        visited[neighbour] = 1;
        batch.push_back(degree_key(indptr, neighbour));
      }
      sort_keys(batch);
      for (const std::uint64_t key : batch) order.push_back(static_cast<std::uint32_t>(key));
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace morva::leiden
