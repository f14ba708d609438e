#include "leiden/ahead.hpp"

#include <atomic>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "leiden/parallel.hpp"
#include "leiden/small_sort.hpp"

namespace morva::leiden {
namespace {

struct Entry {
  std::uint32_t group;
  std::uint64_t priority;
  std::uint32_t position;

  friend bool operator<(const Entry& a, const Entry& b) {
    return std::tie(a.group, a.priority, a.position) < std::tie(b.group, b.priority, b.position);
  }
};

}  // namespace

void ahead(std::span<const std::uint32_t> group, std::span<const std::uint64_t> priority,
           std::span<const std::uint64_t> strength, std::span<std::uint32_t> counter,
           std::span<std::uint64_t> out, threads::Pool& pool) {
  const std::size_t m = group.size();
  check(priority.size() == m && strength.size() == m && out.size() == m,
        "ahead: proposal arrays differ in length");
  const bool parallel = m >= kParallelMin;
  for (std::size_t i = 0; i < m; ++i) {
    if (group[i] != kNoGroup && group[i] >= counter.size()) fail_index(group[i], counter.size());
  }

  loop(pool, m, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out[i] = 0;
      if (group[i] == kNoGroup) continue;
      std::atomic_ref<std::uint32_t>(counter[group[i]]).fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::vector<Entry> entries;
  for (std::size_t i = 0; i < m; ++i) {
    if (group[i] != kNoGroup && counter[group[i]] >= 2) {
      entries.push_back({group[i], priority[i], static_cast<std::uint32_t>(i)});
    }
  }
  loop(pool, m, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (group[i] == kNoGroup) continue;
      std::atomic_ref<std::uint32_t>(counter[group[i]]).store(0, std::memory_order_relaxed);
    }
  });

  if (entries.size() >= kParallelMin) {
    pool.sort(std::span<Entry>(entries));
  } else {
    small_sort(entries.begin(), entries.end(), std::less<Entry>{});
  }

  std::uint64_t running = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k == 0 || entries[k].group != entries[k - 1].group) running = 0;
    out[entries[k].position] = running;
    running += strength[entries[k].position];
  }
}

}  // namespace morva::leiden
