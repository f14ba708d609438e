// Size fields of chrom.sizes lines: signed 64-bit decimal, nothing else.
#include "genomes/parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morva::genomes {
namespace {

TEST(ParseSize, AcceptsSignedDecimalWithinRange) {
  // The sign may be "+" or "-" even on zero, leading zeros are allowed at any length, and the
  // range runs to INT64_MIN, one further than INT64_MAX.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775807", INT64_MIN + 1},
      {"000000000000000000000000009223372036854775807", INT64_MAX},
  };
  for (const auto& [field, expected] : cases) {
    // 42 is a sentinel that a successful parse must overwrite.
    std::int64_t size = 42;
    EXPECT_TRUE(parse_size(field, size)) << field;
    EXPECT_EQ(size, expected) << field;
  }
}

TEST(ParseSize, RejectsEverythingElse) {
  // Besides signs and non-digits this has values just one past each end of the range, a 20-digit
  // value and a non-ASCII digit.
  const std::vector<std::string> cases = {
      "",
      "+",
      "-",
      "++1",
      "+-1",
      "-+1",
      "12x",
      "x12",
      "1 2",
      "1.0",
      "1e3",
      "0x10",
      "\xd9\xa1",  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
      "9223372036854775808",
      "-9223372036854775809",
      "18446744073709551616",
      "99999999999999999999999999",
  };
  for (const std::string& field : cases) {
    std::int64_t size = 42;
    // A refused field must leave the output at its sentinel.
    EXPECT_FALSE(parse_size(field, size)) << field;
    EXPECT_EQ(size, 42) << field;
  }
}

}  // namespace
}  // namespace morva::genomes
