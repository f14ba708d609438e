#include "leiden/hash.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morva::leiden {
namespace {

// SplitMix64 seeded with 0 adds phi before each output: its first outputs are the published
// sequence of the generator.
TEST(Mix64, MatchesTheSplitMix64Sequence) {
  EXPECT_EQ(mix64(kPhi), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(mix64(2 * kPhi), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(mix64(3 * kPhi), 0x06c45d188009454fULL);
  EXPECT_EQ(mix64(0), 0u);
  static_assert(mix64(kPhi) == 0xe220a8397b1dcdafULL, "usable in constant expressions");
}

TEST(Salt, DiffersBetweenLevelsAndRuns) {
  std::set<std::uint64_t> seen;
  for (std::uint64_t run = 0; run < 50; ++run) {
    for (std::uint64_t level = 0; level < 1000; ++level) {
      EXPECT_TRUE(seen.insert(salt(run, level)).second) << run << " " << level;
    }
  }
  EXPECT_EQ(salt(2, 7), 2u * 4096 + 7);
}

}  // namespace
}  // namespace morva::leiden
