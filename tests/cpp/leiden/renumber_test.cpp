#include "leiden/renumber.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace morva::leiden {
namespace {

std::vector<std::uint32_t> reference(std::vector<std::uint32_t> labels) {
  std::map<std::uint32_t, std::uint32_t> seen;
  for (auto& label : labels) {
    const auto [it, inserted] = seen.emplace(label, static_cast<std::uint32_t>(seen.size()));
    label = it->second;
  }
  return labels;
}

TEST(Renumber, FirstAppearance) {
  std::vector<std::uint32_t> labels{5, 5, 2, 7, 2};
  EXPECT_EQ(renumber(labels), 3u);
  EXPECT_EQ(labels, (std::vector<std::uint32_t>{0, 0, 1, 2, 1}));

  std::vector<std::uint32_t> empty;
  EXPECT_EQ(renumber(empty), 0u);
}

// Small label ranges take a table, labels far above the length a hash: both agree with a
// plain map, including the largest 32-bit label.
TEST(Renumber, AgreesWithAMapForSmallAndHugeLabels) {
  std::mt19937_64 random(7);
  for (const std::uint32_t range : {10u, 1000u, 100000u, 0xffffffffu}) {
    std::vector<std::uint32_t> labels(20000);
    for (auto& label : labels) {
      label = static_cast<std::uint32_t>(random() % (static_cast<std::uint64_t>(range) + 1));
    }
    labels[17] = range;
    const auto expected = reference(labels);
    std::uint32_t distinct = 0;
    for (auto label : expected) distinct = std::max(distinct, label + 1);
    EXPECT_EQ(renumber(labels), distinct) << range;
    EXPECT_EQ(labels, expected) << range;
  }
}

}  // namespace
}  // namespace morva::leiden
