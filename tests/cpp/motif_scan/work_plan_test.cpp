// The cut of a scan into items: every (PSSM, sequence) pair in exactly one item, ranges cut only
// when there are few PSSMs for the threads, and cache blocks within their bounds.
#include "motif_scan/work_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace morva::motif_scan {
namespace {

std::vector<std::uint64_t> offsets_of(const std::vector<std::uint64_t>& lengths,
                                      std::uint64_t first = 0) {
  std::vector<std::uint64_t> offsets{first};
  for (const std::uint64_t n : lengths) offsets.push_back(offsets.back() + n);
  return offsets;
}

// How many items hold each (PSSM, sequence) pair.
std::vector<int> coverage(const WorkPlan& plan, std::size_t n_pssm, std::size_t n_seq) {
  std::vector<int> seen(n_pssm * n_seq, 0);
  for (std::size_t item = 0; item < plan.items(); ++item) {
    const std::size_t group = item / plan.ranges();
    const std::size_t range = item % plan.ranges();
    for (std::size_t p = group * plan.group_size;
         p < std::min((group + 1) * plan.group_size, n_pssm); ++p) {
      for (std::size_t s = plan.range_starts[range]; s < plan.range_starts[range + 1]; ++s) {
        ++seen[p * n_seq + s];
      }
    }
  }
  return seen;
}

struct PlanCase {
  std::size_t n_pssm;
  std::vector<std::uint64_t> lengths;
  std::size_t participants;
  std::size_t group_size;
  std::size_t ranges;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, EveryPairOnceInNonEmptyRanges) {
  const PlanCase& c = GetParam();
  const auto offsets = offsets_of(c.lengths, 7);
  const WorkPlan plan = plan_work(c.n_pssm, offsets, c.participants);
  EXPECT_EQ(plan.group_size, c.group_size);
  EXPECT_EQ(plan.ranges(), c.ranges);
  ASSERT_GE(plan.range_starts.size(), 2u);
  EXPECT_EQ(plan.range_starts.front(), 0u);
  EXPECT_EQ(plan.range_starts.back(), c.lengths.size());
  for (std::size_t r = 0; r < plan.ranges(); ++r) {
    EXPECT_LT(plan.range_starts[r], plan.range_starts[r + 1]);
  }
  for (const int n : coverage(plan, c.n_pssm, c.lengths.size())) ASSERT_EQ(n, 1);
}

std::vector<std::uint64_t> repeated(std::uint64_t length, std::size_t n) {
  return std::vector<std::uint64_t>(n, length);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    ::testing::Values(
        // many PSSMs: groups of four, no cut
        PlanCase{500, repeated(1000, 2000), 2, 4, 1}, PlanCase{500, repeated(1000, 2000), 1, 4, 1},
        // one thread never cuts the sequences
        PlanCase{1, repeated(1000, 2000), 1, 1, 1},
        // one PSSM on two threads: 16 ranges of 125 sequences
        PlanCase{1, repeated(1000, 2000), 2, 1, 16},
        // three PSSMs: ceil(16 / 3) = 6 ranges, but only 4 of 64 Ki codes
        PlanCase{3, repeated(1024, 256), 2, 1, 4},
        // too few codes to be worth a cut
        PlanCase{2, repeated(100, 50), 2, 1, 1},
        // one long sequence cannot be cut; the cuts that fall inside it are dropped
        PlanCase{1, {0, 1'000'000, 0, 3}, 3, 1, 2},
        // more ranges wanted than sequences
        PlanCase{1, repeated(200'000, 3), 4, 1, 3},
        // empty sequences only
        PlanCase{2, repeated(0, 5), 2, 1, 1}));

TEST(PlanTest, RangesHoldAboutEqualCodes) {
  const auto offsets = offsets_of(repeated(1000, 2000));
  const WorkPlan plan = plan_work(1, offsets, 2);
  for (std::size_t r = 0; r < plan.ranges(); ++r) {
    EXPECT_EQ(plan.range_starts[r + 1] - plan.range_starts[r], 125u);
  }
}

TEST(BlockEnd, StopsAtCodesSequencesOrRangeEnd) {
  const auto short_ones = offsets_of(repeated(10, 5000));
  EXPECT_EQ(block_end(short_ones, 0, 5000), kMostBlockSequences);
  EXPECT_EQ(block_end(short_ones, 4990, 5000), 5000u);
  const auto kilobases = offsets_of(repeated(1000, 200));
  EXPECT_EQ(block_end(kilobases, 0, 200), 66u);  // 66,000 codes: the first past 64 Ki
  EXPECT_EQ(block_end(kilobases, 190, 195), 195u);
  const auto long_one = offsets_of({1'000'000, 5});
  EXPECT_EQ(block_end(long_one, 0, 2), 1u);
}

TEST(WidestFirst, StableByWidth) {
  const std::vector<std::uint64_t> widths{6, 20, 6, 11, 20};
  EXPECT_EQ(widest_first(widths), (std::vector<std::size_t>{1, 4, 3, 0, 2}));
}

}  // namespace
}  // namespace morva::motif_scan
