// The small helpers of the Leiden code: resident memory, float text, integer weights and the
// profile line formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "leiden/float_text.hpp"
#include "leiden/profile.hpp"
#include "leiden/resident.hpp"
#include "leiden/weights.hpp"

namespace morva::leiden {
namespace {

// Writes the given text to a fresh file under /tmp and removes it on destruction, so a test can
// point resident_gb_from at a statm-like file of its own.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp fills in the trailing XXXXXX in place, so the name must be a writable array ending
    // in those six characters.
    char name[] = "/tmp/morva_statm_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    ::close(fd);
    // The text goes in through a temporary ofstream, which flushes and closes at the end of this
    // statement, before any test reads the file.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(ResidentGb, ReadsTheSecondFieldAsPages) {
  TempFile statm("100 250000 30 4 0 50 0\n");
  // The second field counts resident pages of 4096 bytes: 250000 * 4096 / 1e9 gives 1.024 GB.
  EXPECT_DOUBLE_EQ(resident_gb_from(statm.path()), 250000.0 * 4096.0 / 1e9);
  EXPECT_GT(resident_gb(), 0.0);  // this process has resident pages
}

TEST(ResidentGb, ZeroWhenMissingOrNotANumber) {
  EXPECT_EQ(resident_gb_from("/nonexistent/statm"), 0.0);
  TempFile words("100 many 30\n");
  EXPECT_EQ(resident_gb_from(words.path()), 0.0);
  // A file with one field has no second field and must give 0, like a missing file or a word in
  // its place.
  TempFile short_file("100\n");
  EXPECT_EQ(resident_gb_from(short_file.path()), 0.0);
}

// The texts Python's repr gives for the same doubles.
TEST(FloatText, WritesWhatReprWrites) {
  // The cases cover signs, the switch to exponent form (1e-05, 1e+16), shortest round-trip digits,
  // nan, the infinities and the smallest subnormal.
  const std::pair<double, const char*> cases[] = {
      {-1.0, "-1.0"},
      {-1e-300, "-1e-300"},
      {-2.5, "-2.5"},
      {0.0001, "0.0001"},
      {-0.00001, "-1e-05"},
      {123456.0, "123456.0"},
      {1e16, "1e+16"},
      {-1.2345678901234568e+20, "-1.2345678901234568e+20"},
      {0.1, "0.1"},
      {-3.4028234663852886e+38, "-3.4028234663852886e+38"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-5e-324, "-5e-324"},
      {1234567890123456.0, "1234567890123456.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text);
}

TEST(IntegerWeights, LargestIsTwoToThe30AndRoundingIsHalfAway) {
  // The largest weight maps to 2^30, so one unit of 1.0 is 2^30 / 4 = 2^28.
  const IntegerWeights scale(4.0);  // scale 2^28
  EXPECT_EQ(scale(4.0), 1073741824u);
  EXPECT_EQ(scale(0.0), 0u);
  EXPECT_EQ(scale(-0.0), 0u);
  EXPECT_EQ(scale(1.0), 268435456u);
  EXPECT_EQ(scale(0.5 / 268435456.0), 1u);     // exactly half a unit rounds up
  EXPECT_EQ(scale(0.49 / 268435456.0), 0u);    // below half a unit stays in the graph as 0
  EXPECT_EQ(scale(1.5 / 268435456.0), 2u);
}

TEST(IntegerWeights, TinyLargestWeightStillMapsToTwoToThe30) {
  // Even when the scale factor itself overflows, the mapping stays linear: half of tiny gives
  // 2^29.
  const double tiny = 1e-310;  // 2^30 / tiny overflows to infinity
  const IntegerWeights scale(tiny);
  EXPECT_EQ(scale(tiny), 1073741824u);
  EXPECT_EQ(scale(0.0), 0u);
  EXPECT_EQ(scale(tiny / 2), 536870912u);
}

// Times are printed in fixed point with two or three decimals; 0.125 printing as 0.12 shows that
// an exact half is not rounded up.
TEST(ProfileLines, FixedPointFormats) {
  EXPECT_EQ(order_line(1.234, 0.5, 0.125, 2.0, 7),
            "leiden order [1.23 GB]: 0.50s, integer copy 0.12s, symmetry check 2.00s, 7 "
            "threads\n");
  EXPECT_EQ(move_line({200000, 0.5, 0.0125, 1.5, 0.1, 0.2, 0.3, 0.4, 0.5, 3.0, 0.25, 0.125}),
            "  move 200000 [0.50 GB]: before 0.013s, rounds 1.500s = propose 0.10 one-way 0.20 "
            "ahead 0.30 apply 0.40 next 0.50; per node: visited 3.00, proposed 0.25, moved "
            "0.12\n");
  EXPECT_EQ(refine_line(100001, 0.0, 0.001, 0.25, 1.0),
            "  refine 100001 [0.00 GB]: before 0.001s, communities 0.250s, after 1.000s\n");
  EXPECT_EQ(aggregate_line(123456, 2.5, 1.0, 0.5, 0.25),
            "  aggregate 123456 [2.50 GB]: in all 1.000s, rows 0.500s, copy 0.250s\n");
  EXPECT_EQ(level_line({0.25, 34, 4, 6, 0.01, 3, 0.02, 0.03}),
            "leiden level [0.25 GB]: 34 nodes -> 4 communities, 6 refined; move 0.01s (3 "
            "rounds) refine 0.02s aggregate 0.03s\n");
  // The largest 64-bit round count is printed in full, with no truncation.
  EXPECT_EQ(total_line(1.0, 2.0, 3.0, 18446744073709551615ULL, 6.5),
            "leiden total: move 1.00s refine 2.00s aggregate 3.00s, 18446744073709551615 "
            "rounds, 6.50s in all\n");
}

}  // namespace
}  // namespace morva::leiden
