#include "leiden/free_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace morva::leiden {
namespace {

TEST(FreeList, TakesTheSmallestEmptyIdFirstAndSkipsIdsFilledSinceTheBuild) {
  std::vector<std::uint32_t> sizes = {2, 0, 1, 0, 0, 3};
  FreeList list;
  EXPECT_EQ(list.take(sizes), 1u);  // built from 4, 3, 1: the smallest comes first
  sizes[1] = 1;
  sizes[3] = 1;  // filled by someone else since the build
  EXPECT_EQ(list.take(sizes), 4u);
  sizes[4] = 1;
  EXPECT_EQ(list.listed(), 0u);
}

TEST(FreeList, RebuildsOnlyWhenExhaustedAndReportsWhenNothingIsEmpty) {
  std::vector<std::uint32_t> sizes = {0, 1, 0};
  FreeList list;
  EXPECT_EQ(list.take(sizes), 0u);
  sizes[0] = 1;
  sizes[1] = 0;  // emptied after the build: not listed until the list runs out
  EXPECT_EQ(list.take(sizes), 2u);
  sizes[2] = 1;
  EXPECT_EQ(list.take(sizes), 1u);  // rebuilt
  sizes[1] = 1;
  EXPECT_EQ(list.take(sizes), std::nullopt);
  EXPECT_EQ(list.take(std::vector<std::uint32_t>{}), std::nullopt);
}

}  // namespace
}  // namespace morva::leiden
