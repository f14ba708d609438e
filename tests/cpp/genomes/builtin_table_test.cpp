// The built-in genome table: names, row counts, order and a few sizes.
#include "genomes/builtin_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "genomes/sort_key.hpp"

namespace morva::genomes {
namespace {

TEST(BuiltinTable, KnownGenomesInTableOrder) {
  // The order is the table's own, not alphabetical.
  EXPECT_EQ(known_genomes(),
            (std::vector<std::string>{"hg38", "mm10", "Mmul_10", "mCalJac1", "hg19", "mm39"}));
}

TEST(BuiltinTable, RowCountsAndCanonicalOrder) {
  // A count is the numbered chromosomes plus chrX and chrY, e.g. 24 for hg38 is chr1 to chr22 and
  // the two.
  const std::vector<std::pair<std::string, std::size_t>> counts = {
      {"hg38", 24}, {"mm10", 21}, {"Mmul_10", 22}, {"mCalJac1", 24}, {"hg19", 24}, {"mm39", 21}};
  for (const auto& [genome, count] : counts) {
    const std::optional<ChromList> chroms = builtin(genome);
    ASSERT_TRUE(chroms.has_value()) << genome;
    ASSERT_EQ(chroms->size(), count) << genome;
    // chr1..chrN, then chrX and chrY, and strictly increasing in canonical order.
    for (std::size_t i = 0; i + 2 < count; ++i) {
      EXPECT_EQ((*chroms)[i].name, "chr" + std::to_string(i + 1)) << genome;
    }
    EXPECT_EQ((*chroms)[count - 2].name, "chrX") << genome;
    EXPECT_EQ((*chroms)[count - 1].name, "chrY") << genome;
    EXPECT_TRUE(std::is_sorted(chroms->begin(), chroms->end(), [](const Chrom& a, const Chrom& b) {
      return chrom_name_less(a.name, b.name);
    })) << genome;
    // Every size in every table must be positive.
    for (const Chrom& c : *chroms) EXPECT_GT(c.size, 0) << genome << " " << c.name;
  }
}

TEST(BuiltinTable, SpotValues) {
  struct Spot {
    std::string genome;
    std::size_t index;
    Chrom chrom;
  };
  const std::vector<Spot> spots = {
      {"hg38", 0, {"chr1", 248956422}},    {"hg38", 23, {"chrY", 57227415}},
      {"hg38", 9, {"chr10", 133797422}},   {"mm10", 19, {"chrX", 171031299}},
      {"mm10", 20, {"chrY", 91744698}},    {"Mmul_10", 19, {"chr20", 77137495}},
      {"Mmul_10", 21, {"chrY", 11753682}}, {"mCalJac1", 17, {"chr18", 47063576}},
      {"mCalJac1", 23, {"chrY", 4974773}}, {"hg19", 0, {"chr1", 249250621}},
      {"hg19", 20, {"chr21", 48129895}},   {"mm39", 0, {"chr1", 195154279}},
      {"mm39", 20, {"chrY", 91455967}},
  };
  for (const Spot& s : spots) {
    const std::optional<ChromList> chroms = builtin(s.genome);
    ASSERT_TRUE(chroms.has_value()) << s.genome;
    // A whole Chrom is compared, name and size together.
    EXPECT_EQ(checked_at(*chroms, s.index), s.chrom) << s.genome << " row " << s.index;
  }
}

TEST(BuiltinTable, NamesMatchExactly) {
  // Case, a trailing space, a prefix of a name and a chromosome name are all refused.
  for (const std::string name : {"HG38", "hg38 ", "hg3", "", "mmul_10", "chr1"}) {
    EXPECT_FALSE(builtin(name).has_value()) << name;
  }
  // Each call hands out a fresh copy.
  ChromList first = *builtin("mm10");
  // Changing the copy must leave later results untouched.
  first[0].size = 0;
  EXPECT_EQ((*builtin("mm10"))[0].size, 195471971);
}

}  // namespace
}  // namespace morva::genomes
