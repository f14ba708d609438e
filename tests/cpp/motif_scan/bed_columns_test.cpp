// BED columns read in bulk: the layouts taken (three fields, names, narrowPeak summits, BED12)
// and every shape left to the line-by-line reader.
#include "motif_scan/bed_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::motif_scan {
namespace {

std::optional<BedColumns> read(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return bed_columns(std::span<const std::uint8_t>(bytes, text.size()));
}

TEST(BedColumns, ReadsTheColumnsOfEachLayout) {
  const auto bed3 = read("chr1\t0100\t300\nchrX\t5\t123456789012345678\n");
  ASSERT_TRUE(bed3);
  EXPECT_EQ(bed3->start, (std::vector<std::int64_t>{100, 5}));
  EXPECT_EQ(bed3->end, (std::vector<std::int64_t>{300, 123456789012345678}));
  EXPECT_EQ(bed3->summit, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(bed3->chrom, "chr1\nchrX\n");
  EXPECT_FALSE(bed3->has_name);

  const auto bed6 = read("c\t1\t2\tpeak A\t0\t+\nc\t3\t4\t\t0\t-\n");
  ASSERT_TRUE(bed6);
  EXPECT_TRUE(bed6->has_name);
  EXPECT_EQ(bed6->name, "peak A\n\n");

  const auto narrow = read("c\t1\t9\tp\t0\t.\t1\t1\t1\t-1\nd\t2\t9\t.\t0\t.\t1\t1\t1\t07\n");
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->summit, (std::vector<std::int64_t>{-1, 7}));
  EXPECT_EQ(narrow->chrom, "c\nd\n");

  // BED12: the tenth field is blockCount, not a summit
  const auto bed12 = read("c\t1\t9\tt\t0\t+\t1\t9\t0\t2\t4,4,\t0,4,\n");
  ASSERT_TRUE(bed12);
  EXPECT_EQ(bed12->summit, (std::vector<std::int64_t>{-1}));
}

TEST(BedColumns, LeavesOtherShapesToTheLineReader) {
  for (const std::string text : {
           "",
           "c\t1\t2",                   // no final newline
           "c\t1\t2\n\n",               // a blank line
           "c\t1\n",                    // two fields
           "c\t1\t2\nc\t1\t2\tname\n",  // fields vary
           "\t1\t2\n",                  // no chromosome
           "c\t\t2\n",
           "c\t1x\t2\n",
           "c\t-1\t2\n",                       // not whole numbers
           "c\t1\t1234567890123456789\n",      // 19 digits
           "c\t1\t2\tp\t0\t.\t1\t1\t1\t-2\n",  // a summit below -1
           "c\t1\t2\tp\t0\t.\t1\t1\t1\t\n",    // an empty summit
           "c 1 2\n",                          // spaces
       }) {
    EXPECT_FALSE(read(text)) << text;
  }
}

}  // namespace
}  // namespace morva::motif_scan
