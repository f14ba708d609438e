#include "leiden/ahead.hpp"

#include <atomic>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "leiden/parallel.hpp"
#include "leiden/small_sort.hpp"

namespace morva::leiden {
namespace {

// After counting, a group's counter is replaced by its bucket number with this bit set, so that
// a count (below 2^31, see kMostCounted) and a bucket never look alike.
constexpr std::uint32_t kBucketTag = 0x80000000u;
constexpr std::size_t kMostCounted = kBucketTag;

struct Entry {
  std::uint32_t group;
  std::uint64_t priority;
  std::uint32_t position;

  friend bool operator<(const Entry& a, const Entry& b) {
    return std::tie(a.group, a.priority, a.position) < std::tie(b.group, b.priority, b.position);
  }
};

// The same sums by one sort of every grouped proposal by (group, priority, position): the way
// for more proposals than a tagged counter can tell from a bucket number (2^31 or more).
void ahead_by_sort(std::span<const std::uint32_t> group, std::span<const std::uint64_t> priority,
                   std::span<const std::uint64_t> strength, std::span<std::uint64_t> out,
                   threads::Pool& pool) {
  const std::size_t m = group.size();
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < m; ++i) {
    out[i] = 0;
    if (group[i] != kNoGroup) {
      entries.push_back({group[i], priority[i], static_cast<std::uint32_t>(i)});
    }
  }
  pool.sort(std::span<Entry>(entries));
  std::uint64_t running = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k == 0 || entries[k].group != entries[k - 1].group) running = 0;
    out[entries[k].position] = running;
    running += strength[entries[k].position];
  }
}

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
  if (m >= kMostCounted) {
    ahead_by_sort(group, priority, strength, out, pool);
    return;
  }

  loop(pool, m, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out[i] = 0;
      if (group[i] == kNoGroup) continue;
      std::atomic_ref<std::uint32_t>(counter[group[i]]).fetch_add(1, std::memory_order_relaxed);
    }
  });

  // A counting pass instead of a sort by group: the proposals of every group with two or more
  // go to a bucket of their own (buckets in order of first appearance), in position order.
  std::vector<std::uint32_t> bucket_start;  // one past the last bucket: the slots filled
  std::vector<std::uint32_t> fill;
  std::uint32_t slots_needed = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (group[i] == kNoGroup) continue;
    std::uint32_t& count = counter[group[i]];
    if ((count & kBucketTag) == 0 && count >= 2) {
      bucket_start.push_back(slots_needed);
      slots_needed += count;
      count = kBucketTag | static_cast<std::uint32_t>(bucket_start.size() - 1);
    }
  }
  bucket_start.push_back(slots_needed);
  fill.assign(bucket_start.begin(), bucket_start.end() - 1);
  std::vector<std::uint32_t> slots(slots_needed);
  for (std::size_t i = 0; i < m; ++i) {
    if (group[i] == kNoGroup) continue;
    const std::uint32_t count = counter[group[i]];
    if ((count & kBucketTag) == 0) continue;
    slots[fill[count & ~kBucketTag]++] = static_cast<std::uint32_t>(i);
  }
  loop(pool, m, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (group[i] == kNoGroup) continue;
      std::atomic_ref<std::uint32_t>(counter[group[i]]).store(0, std::memory_order_relaxed);
    }
  });

  // Within a bucket, (priority, position) order, then the running sums. Buckets
  // are independent: each writes only its own proposals' sums.
  const std::size_t buckets = bucket_start.size() - 1;
  auto sum_buckets = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      const auto first = slots.begin() + bucket_start[b];
      const auto last = slots.begin() + bucket_start[b + 1];
      small_sort(first, last, [&](std::uint32_t x, std::uint32_t y) {
        return std::tie(priority[x], x) < std::tie(priority[y], y);
      });
      std::uint64_t running = 0;
      for (auto it = first; it != last; ++it) {
        out[*it] = running;
        running += strength[*it];
      }
    }
  };
  if (slots_needed >= kParallelMin && buckets > 1) {
    pool.for_ranges(0, buckets, 1, sum_buckets);
  } else {
    sum_buckets(0, buckets);
  }
}

}  // namespace morva::leiden
