// The memory budget: saturating size products and the refusal of sizes beyond what is available.
#include "common/memory_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace morva {
namespace {

TEST(MemoryBudget, ProductsSaturateInsteadOfWrapping) {
  EXPECT_EQ(saturated_product({}), 1u);
  EXPECT_EQ(saturated_product({3, 5, 8}), 120u);
  EXPECT_EQ(saturated_product({0, UINT64_MAX, UINT64_MAX}), 0u);
  EXPECT_EQ(saturated_product({1ULL << 32, 1ULL << 32}), UINT64_MAX);
  EXPECT_EQ(saturated_product({1ULL << 20, 1ULL << 20, 1ULL << 20, 8}), 1ULL << 63);
  EXPECT_EQ(saturated_product({1ULL << 20, 1ULL << 20, 1ULL << 20, 16}), UINT64_MAX);
}

TEST(MemoryBudget, SmallRequestsPassAndImpossibleOnesAreRefusedWithTheSize) {
  EXPECT_GT(available_memory(), 1ULL << 20);  // this test process can have a megabyte more
  EXPECT_NO_THROW(ensure_memory(0, "nothing"));
  EXPECT_NO_THROW(ensure_memory(1 << 20, "a megabyte"));
  try {
    ensure_memory(1ULL << 62, "the table");
    FAIL() << "4 EiB were not refused";
  } catch (const MemoryRefused& refused) {
    const std::string text = refused.text();
    EXPECT_EQ(text.rfind("not enough memory for the table: 4611686018427387904 bytes needed, ", 0),
              0u)
        << text;
    EXPECT_EQ(std::string(refused.what()), text);
  }
  // A saturated product stands for more than 2^64 bytes: never granted.
  EXPECT_THROW(ensure_memory(UINT64_MAX, "everything"), MemoryRefused);
  EXPECT_THROW(ensure_memory(UINT64_MAX, "everything"), std::bad_alloc);
}

}  // namespace
}  // namespace morva
