/*
 * Checks the sorting primitives against the standard library. co_rank must match std::merge,
 * sort_run must match std::stable_sort, and merge must keep the first run first on ties. Items
 * pair a key with their original position and are compared by key alone, so any loss of stability
 * shows up as a wrong order of positions. Random inputs come from fixed seeds, so failures repeat.
 */
#include "threads/merge_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace morva::threads::sorting {
namespace {

using Item = std::pair<int, int>;  // (key, original position)

// Compares keys only, so equal keys tie and their positions reveal whether a routine kept the
// input order.
const auto by_key = [](const Item& a, const Item& b) { return a.first < b.first; };

// Keys are drawn from [0, distinct), and the second member records the item's index.
std::vector<Item> random_items(std::size_t n, int distinct, std::mt19937& rng) {
  std::uniform_int_distribution<int> key(0, distinct - 1);
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {key(rng), static_cast<int>(i)};
  return items;
}

// co_rank must name the split that std::merge itself makes after k elements, including among
// runs of equal keys that straddle the split.
TEST(CoRank, SplitsWhereTheStableMergeDoes) {
  std::mt19937 rng(7);
  auto less = by_key;
  for (int trial = 0; trial < 300; ++trial) {
    // Sizes run from 0 to 19 with only 4 keys, so equal runs often straddle the split.
    auto a = random_items(rng() % 20, 4, rng);
    auto b = random_items(rng() % 20, 4, rng);
    for (auto& item : b) item.second += 1000;  // tells b's items from a's
    std::stable_sort(a.begin(), a.end(), by_key);
    std::stable_sort(b.begin(), b.end(), by_key);
    std::vector<Item> merged(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), merged.begin(), by_key);
    // For each k from 0 through the whole length, the number of a's items among merged's first k
    // is what co_rank must return.
    for (std::size_t k = 0; k <= merged.size(); ++k) {
      const auto from_a = static_cast<std::size_t>(std::count_if(
          merged.begin(), merged.begin() + k, [](const Item& x) { return x.second < 1000; }));
      ASSERT_EQ(co_rank(k, a.data(), a.size(), b.data(), b.size(), less), from_a)
          << "trial " << trial << " k " << k;
    }
  }
}

TEST(SortRun, EqualsStableSortWhereverTheResultIsAsked) {
  std::mt19937 rng(11);
  auto less = by_key;
  // The sizes sit on both sides of 16, 32 and 4096, plus 0, 1 and a large 70001.
  for (std::size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 64, 100, 1000, 4097, 70001}) {
    // into_scratch picks which buffer receives the sorted result, and the assertion reads that
    // buffer.
    for (bool into_scratch : {false, true}) {
      // 2 keys give heavy ties, while 1 << 30 keys give almost none.
      for (int distinct : {2, 50, 1 << 30}) {
        auto items = random_items(n, distinct, rng);
        auto expected = items;
        std::stable_sort(expected.begin(), expected.end(), by_key);
        std::vector<Item> scratch(n);
        sort_run(items.data(), scratch.data(), n, into_scratch, less);
        ASSERT_EQ(into_scratch ? scratch : items, expected)
            << "n " << n << " into_scratch " << into_scratch << " distinct " << distinct;
      }
    }
  }
}

TEST(Merge, KeepsTheFirstRunFirstOnTiesForEveryKindOfItem) {
  // The 3s from a and from b cannot be told apart, so this case checks only the values; the string
  // case below shows the order on ties.
  std::vector<std::uint64_t> a = {1, 3, 3, 5}, b = {0, 3, 3, 6};
  std::vector<std::uint64_t> out(8);
  auto less = std::less<std::uint64_t>();
  merge(a.data(), a.size(), b.data(), b.size(), out.data(), less);
  EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 1, 3, 3, 3, 3, 5, 6}));

  std::vector<std::string> sa = {"a1", "b1", "b2"}, sb = {"b3", "c1"};
  std::vector<std::string> sout(5);
  // Only the first letter is compared, so "b1", "b2" and "b3" tie, and a stable merge keeps sa's
  // two before sb's "b3".
  auto first_letter = [](const std::string& x, const std::string& y) { return x[0] < y[0]; };
  merge(sa.data(), sa.size(), sb.data(), sb.size(), sout.data(), first_letter);
  EXPECT_EQ(sout, (std::vector<std::string>{"a1", "b1", "b2", "b3", "c1"}));
}

}  // namespace
}  // namespace morva::threads::sorting
