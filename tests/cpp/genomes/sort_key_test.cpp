// Canonical chromosome order and the keys behind it.
#include "genomes/sort_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morva::genomes {
namespace {

TEST(ChromSortKey, KeysOfNameShapes) {
  struct Case {
    std::string name;
    SortKey key;
  };
  // Numbered names get class 0, chrX and chrY class 1 with numbers 0 and 1, and all else class 2
  // with the name less "chr" as rest. Numbers stop at 4294967295, e.g. chr4294967296. The prefix
  // is optional but case-sensitive, and only one "chr" is taken off.
  const std::vector<Case> cases = {
      {"chr1", {0, 1, ""}},
      {"1", {0, 1, ""}},
      {"chr2A", {0, 2, "A"}},
      {"chr007", {0, 7, ""}},
      {"chr0", {0, 0, ""}},
      {"chr4294967295", {0, 4294967295u, ""}},
      {"chr4294967296", {0, 4294967295u, ""}},
      {"chr99999999999999999999999999x", {0, 4294967295u, "x"}},
      {"chrX", {1, 0, ""}},
      {"X", {1, 0, ""}},
      {"chrY", {1, 1, ""}},
      {"chrx", {2, 0, "x"}},
      {"chrXY", {2, 0, "XY"}},
      {"chrEBV", {2, 0, "EBV"}},
      {"chr", {2, 0, ""}},
      {"ch", {2, 0, "ch"}},
      {"", {2, 0, ""}},
      {"Chr5", {2, 0, "Chr5"}},
      {"chrchr5", {2, 0, "chr5"}},
  };
  for (const Case& c : cases) {
    const SortKey key = chrom_sort_key(c.name);
    EXPECT_EQ(key.cls, c.key.cls) << c.name;
    EXPECT_EQ(key.number, c.key.number) << c.name;
    EXPECT_EQ(key.rest, c.key.rest) << c.name;
  }
}

TEST(ChromSortKey, CanonicalOrder) {
  // Ordered by number, then by suffix, then X and Y, then the other names by their rest as bytes:
  // "" before "EBV", "W" and the two-byte "é".
  const std::vector<std::string> expected = {"chr2",           "chr2A", "chr2B",      "chr10",
                                             "chr99999999999", "chrX",  "chrY",       "chr",
                                             "chrEBV",         "chrW",  "chr\xc3\xa9"};
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    EXPECT_TRUE(chrom_name_less(expected[i], expected[i + 1]))
        << expected[i] << " before " << expected[i + 1];
    EXPECT_FALSE(chrom_name_less(expected[i + 1], expected[i]))
        << expected[i + 1] << " not before " << expected[i];
  }
  // Reversed and rotated by four, so sorting has to move names in both directions.
  std::vector<std::string> shuffled(expected.rbegin(), expected.rend());
  std::rotate(shuffled.begin(), shuffled.begin() + 4, shuffled.end());
  std::sort(shuffled.begin(), shuffled.end(), chrom_name_less);
  EXPECT_EQ(shuffled, expected);
}

TEST(ChromSortKey, EquivalentNamesTie) {
  const std::vector<std::pair<std::string, std::string>> ties = {
      {"chr5", "5"}, {"chr05", "chr5"}, {"chrX", "X"}, {"chr99999999999", "chr4294967296"}};
  for (const auto& [a, b] : ties) {
    EXPECT_FALSE(chrom_name_less(a, b)) << a << " vs " << b;
    EXPECT_FALSE(chrom_name_less(b, a)) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace morva::genomes
