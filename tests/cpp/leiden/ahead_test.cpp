/*
 * Checks `ahead` against a quadratic reference: for each proposal in a group, the result must be
 * the summed strength of the proposals in that group with lower priority. One hand-worked case
 * fixes the exact sums. A random case with many small groups and with three large ones must match
 * the reference at 1, 2 and 7 threads. Each call must also hand back its counter all zero.
 */
#include "leiden/ahead.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace morva::leiden {
namespace {

// A failed pool creation is recorded through EXPECT_TRUE before the value is taken.
std::unique_ptr<threads::Pool> make_pool(std::uint64_t n) {
  auto pool = threads::Pool::create(n);
  EXPECT_TRUE(pool.ok());
  return std::move(pool).value();
}

// The sums by their definition: for each proposal, the strengths of the earlier-priority
// proposals of its group.
std::vector<std::uint64_t> by_definition(const std::vector<std::uint32_t>& group,
                                         const std::vector<std::uint64_t>& priority,
                                         const std::vector<std::uint64_t>& strength) {
  std::vector<std::uint64_t> out(group.size(), 0);
  for (std::size_t i = 0; i < group.size(); ++i) {
    // Proposals with kNoGroup keep 0 and are never compared.
    if (group[i] == kNoGroup) continue;
    for (std::size_t j = 0; j < group.size(); ++j) {
      if (group[j] == group[i] && priority[j] < priority[i]) out[i] += strength[j];
    }
  }
  return out;
}

TEST(Ahead, SumsTheStrengthAheadInPriorityOrderWithinEachGroup) {
  const std::vector<std::uint32_t> group = {3, 1, 3, kNoGroup, 3, 1, 0};
  const std::vector<std::uint64_t> priority = {50, 7, 10, 1, 30, 9, 2};
  const std::vector<std::uint64_t> strength = {5, 6, 7, 8, 9, 10, 11};
  std::vector<std::uint32_t> counter(4, 0);
  // Filled with 99, so every entry, including the kNoGroup one, must be written; 0 is expected
  // there.
  std::vector<std::uint64_t> out(group.size(), 99);
  auto pool = make_pool(1);
  ahead(group, priority, strength, counter, out, *pool);
  // group 3 in priority order: 10 (7), 30 (9), 50 (5); group 1: 7 (6), 9 (10); 0 alone.
  EXPECT_EQ(out, (std::vector<std::uint64_t>{16, 0, 0, 0, 7, 6, 0}));
  // Sized for group ids 0 to 3.
  EXPECT_EQ(counter, (std::vector<std::uint32_t>(4, 0)));
}

class AheadLarge : public ::testing::TestWithParam<std::size_t> {};

// Many small groups, and a few groups of thousands of proposals each (long buckets, sorted
// on their own and summed in parallel).
INSTANTIATE_TEST_SUITE_P(Communities, AheadLarge, ::testing::Values(3000, 3));

TEST_P(AheadLarge, GivesTheSameSumsWithAnyThreadCount) {
  std::mt19937_64 random(5);
  const std::size_t m = 20000, communities = GetParam();
  std::vector<std::uint32_t> group(m);
  std::vector<std::uint64_t> priority(m), strength(m);
  for (std::size_t i = 0; i < m; ++i) {
    group[i] = random() % 10 == 0 ? kNoGroup : static_cast<std::uint32_t>(random() % communities);
    // i < 20000 < 2^20 fills the low 20 bits, so no two priorities tie.
    priority[i] = (random() << 20) | i;  // unique
    strength[i] = random() % 1000000;
  }
  const auto expected = by_definition(group, priority, strength);
  for (const std::uint64_t threads : {1, 2, 7}) {
    std::vector<std::uint32_t> counter(communities, 0);
    std::vector<std::uint64_t> out(m, 0);
    auto pool = make_pool(threads);
    pool->install([&] { ahead(group, priority, strength, counter, out, *pool); });
    EXPECT_EQ(out, expected) << threads << " threads";
    EXPECT_EQ(counter, std::vector<std::uint32_t>(communities, 0));
  }
}

}  // namespace
}  // namespace morva::leiden
