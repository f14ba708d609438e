// The row-sized label sums against a map of sums, reused across rows of every length.
#include "leiden/row_groups.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace morva::leiden {
namespace {

TEST(LabelSums, SumsByIdInOrderOfFirstAppearance) {
  std::mt19937_64 random(7);
  LabelSums sums;
  for (const std::size_t length : {0, 1, 7, 16, 17, 300, 3, 5000, 2, 64, 1}) {
    for (const std::uint32_t distinct : {1u, 3u, 1000u, 0xfffffffeu}) {
      std::vector<std::uint32_t> first_seen;
      std::map<std::uint32_t, std::uint64_t> expected;
      sums.start(length);
      for (std::size_t e = 0; e < length; ++e) {
        // Id 0 (the id of a free slot), high ids and ids equal modulo the table size.
        const auto id = static_cast<std::uint32_t>(random() % distinct) * 64u;
        const std::uint64_t weight = random() % (1ull << 40);
        if (expected.find(id) == expected.end()) first_seen.push_back(id);
        expected[id] += weight;
        sums.add(id, weight);
      }
      ASSERT_EQ(sums.size(), first_seen.size());
      for (std::size_t g = 0; g < first_seen.size(); ++g) {
        EXPECT_EQ(sums[g].id, first_seen[g]);
        EXPECT_EQ(sums[g].weight, expected[first_seen[g]]);
        EXPECT_EQ(sums.find(first_seen[g]), g);
      }
      for (const std::uint32_t absent : {1u, 65u, 0xffffffffu}) {
        EXPECT_EQ(sums.find(absent), first_seen.size());
      }
    }
  }
}

}  // namespace
}  // namespace morva::leiden
