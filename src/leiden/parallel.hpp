// Small loop helpers of the Leiden phases: run a loop on the pool only above its threshold, and
// collect per-item results in item order with scratch reused across a worker's items.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "threads/pool.hpp"

namespace morva::leiden {

// Work lists of this many items or more run in parallel; shorter ones on the calling thread.
inline constexpr std::size_t kParallelMin = 4096;

// body(lo, hi) over [0, n): on the pool when `parallel`, else once on the calling thread.
template <class Body>
void loop(threads::Pool& pool, std::size_t n, bool parallel, Body&& body) {
  if (n == 0) return;
  if (parallel) {
    pool.for_ranges(0, n, 256, body);
  } else {
    body(std::size_t{0}, n);
  }
}

// Items are cut into fixed blocks so that the concatenated output keeps item order whatever
// thread filled which block.
inline constexpr std::size_t kGatherBlock = 2048;

// fill(lo, hi, out) appends the results of items [lo, hi) to `out` in item order. Returns all
// results in item order.
template <class T, class Fill>
std::vector<T> gather(threads::Pool& pool, std::size_t n, bool parallel, Fill&& fill) {
  std::vector<T> out;
  if (n == 0) return out;
  if (!parallel) {
    fill(std::size_t{0}, n, out);
    return out;
  }
  const std::size_t blocks = (n + kGatherBlock - 1) / kGatherBlock;
  std::vector<std::vector<T>> parts(blocks);
  pool.for_ranges(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      fill(b * kGatherBlock, std::min(n, (b + 1) * kGatherBlock), parts[b]);
    }
  });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    std::vector<T>().swap(part);
  }
  return out;
}

}  // namespace morva::leiden
