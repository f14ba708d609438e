// Genome regions coded in one pass, held against a reference written here (drop every '\r' and
// '\n', code the rest through the table): files of every byte value with LF and CRLF lines,
// tables the vector path may and may not serve, slots too small or too large, bad ranges.
#include "motif_scan/region_codes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morva::motif_scan {
namespace {

// Builds a 256-entry table in which every byte codes to 255 except A, C, G, T in either case (0 to
// 3) and the letters N, R, Y, S, W, K, M, B, D, H, V in either case (4). Adding 'a' - 'A' to an
// upper-case letter gives its lower-case form.
std::vector<std::uint8_t> package_table() {
  std::vector<std::uint8_t> table(256, 255);
  const std::string acgt = "ACGT";
  for (std::size_t code = 0; code < 4; ++code) {
    table[static_cast<std::uint8_t>(acgt[code])] = static_cast<std::uint8_t>(code);
    table[static_cast<std::uint8_t>(acgt[code] - 'A' + 'a')] = static_cast<std::uint8_t>(code);
  }
  for (const char letter : std::string("NRYSWKMBDHV")) {
    table[static_cast<std::uint8_t>(letter)] = 4;
    table[static_cast<std::uint8_t>(letter - 'A' + 'a')] = 4;
  }
  return table;
}

// A file of lines of `line` letters drawn from `alphabet`, each ended by `ending`.
std::vector<std::uint8_t> fasta_bytes(std::mt19937& rng, std::size_t bases, std::size_t line,
                                      const std::string& alphabet, const std::string& ending) {
  std::vector<std::uint8_t> file;
  // The alphabet must not be empty, since the upper bound is size() - 1, and `line` must not be
  // zero, since the loop takes k % line.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (std::size_t k = 0; k < bases; ++k) {
    file.push_back(static_cast<std::uint8_t>(alphabet[pick(rng)]));
    // The ending goes after every line-th letter, so a partial last line has none: 20000 bases at
    // 60 per line give 333 ended lines and 20 trailing letters.
    if (k % line == line - 1) file.insert(file.end(), ending.begin(), ending.end());
  }
  return file;
}

// The fields run in parallel: region i covers bytes [first[i], last[i]), and its slot is
// [offsets[i], offsets[i+1]). So offsets always holds one more entry than there are regions and
// starts at 0.
struct Cut {
  std::vector<std::int64_t> first, last;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint8_t> expected;  // the reference codes, region after region
};

// Random byte ranges of the file, each slot as large as the letters the reference finds in it.
Cut random_cut(std::mt19937& rng, const std::vector<std::uint8_t>& file,
               const std::vector<std::uint8_t>& table, std::size_t n, std::size_t longest) {
  Cut cut;
  std::uniform_int_distribution<std::size_t> at(0, file.size());
  std::uniform_int_distribution<std::size_t> size(0, longest);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t a = at(rng), b = std::min(file.size(), a + size(rng));
    cut.first.push_back(static_cast<std::int64_t>(a));
    cut.last.push_back(static_cast<std::int64_t>(b));
    for (std::size_t k = a; k < b; ++k) {
      // The reference drops every '\r' and '\n', including a lone '\r' in the middle of a line. It
      // codes every other byte, even those that the table maps to 255.
      if (file[k] != '\n' && file[k] != '\r') cut.expected.push_back(table[file[k]]);
    }
    cut.offsets.push_back(cut.expected.size());
  }
  return cut;
}

Result<RegionCodes> run(const std::vector<std::uint8_t>& file, const Cut& cut,
                        const std::vector<std::uint8_t>& table, std::vector<std::uint8_t>& codes) {
  // The table only yields 0 to 4 and 255, so any slot entry that code_regions leaves unwritten
  // keeps 77 and fails the comparison.
  codes.assign(cut.offsets.back(), 77);
  return code_regions(file, cut.first, cut.last, cut.offsets, table, codes);
}

// Each Layout gives a test name, the letters drawn, the line ending and the number of letters per
// line.
struct Layout {
  const char* name;
  std::string alphabet;
  std::string ending;
  std::size_t line;
};

class RegionCodesTest : public ::testing::TestWithParam<Layout> {};

TEST_P(RegionCodesTest, MatchesTheReference) {
  const Layout& layout = GetParam();
  // The seed is fixed so that a failure repeats. Both table kinds draw from the same generator, so
  // each gets its own file and cuts.
  std::mt19937 rng(7);
  for (const bool package : {true, false}) {
    std::vector<std::uint8_t> table = package_table();
    if (!package) std::swap(table['A'], table['C']);  // a table the vector path must not serve
    const auto file = fasta_bytes(rng, 20000, layout.line, layout.alphabet, layout.ending);
    // This makes 300 regions of up to 700 bytes each. The reference codes them with the same table
    // that code_regions gets, so the swapped table still has an exact expectation.
    const Cut cut = random_cut(rng, file, table, 300, 700);
    std::vector<std::uint8_t> codes;
    const Result<RegionCodes> done = run(file, cut, table, codes);
    ASSERT_TRUE(done.ok());
    // A value of -1 means that every region's letters exactly filled its slot.
    EXPECT_EQ(done.value().mismatched, -1);
    EXPECT_EQ(codes, cut.expected);
    // The expected maximum starts at 0 and reaches 255 when a coded byte is outside the table's
    // letters, as in the any_byte layout.
    std::uint8_t largest = 0;
    for (const std::uint8_t code : cut.expected) largest = std::max(largest, code);
    EXPECT_EQ(done.value().largest, largest);
  }
}

// The any_byte alphabet takes 16 bytes of a 15-character literal, so its terminating zero byte is
// drawn too. In stray_cr, '\r' falls inside lines and must still be dropped. The last lambda names
// each instance after Layout::name.
INSTANTIATE_TEST_SUITE_P(
    Files, RegionCodesTest,
    ::testing::Values(Layout{"upper", "ACGT", "\n", 60}, Layout{"mixed", "ACGTacgtNn", "\n", 61},
                      Layout{"iupac", "ACGTRYSWKMBDHVNacgtn", "\n", 50},
                      Layout{"crlf", "ACGTacgt", "\r\n", 60},
                      Layout{"long_lines", "ACGTN", "\n", 5000},
                      Layout{"short_lines", "ACGT", "\n", 7},
                      Layout{"any_byte", std::string("ACGT\x01\x80\xff -X*acgt", 16), "\n", 33},
                      Layout{"stray_cr", "ACGT\r", "\n", 80}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(RegionCodes, NamesTheFirstRegionWhoseSlotItsLettersDoNotFill) {
  std::mt19937 rng(11);
  const auto table = package_table();
  const auto file = fasta_bytes(rng, 20000, 60, "ACGTacgt", "\n");
  for (const int change : {-1, 0, 1}) {
    // These are the first, a middle and the last of the 200 regions.
    for (const std::size_t wrong : {0u, 5u, 199u}) {
      Cut cut = random_cut(rng, file, table, 200, 500);
      // Each slot size is read back from the reference offsets, so every region except `wrong`
      // stays exact.
      std::vector<std::int64_t> room(cut.first.size());
      for (std::size_t i = 0; i < room.size(); ++i) {
        room[i] = static_cast<std::int64_t>(cut.offsets[i + 1] - cut.offsets[i]);
      }
      // region `wrong` spans 200 bytes of whole lines; its slot is one code smaller than its
      // letters (they overflow), as large, or one larger (they fall short)
      cut.first[wrong] = 1000;
      cut.last[wrong] = 1200;
      room[wrong] = change;
      // Lines are 61 bytes with the '\n', placed at bytes 60, 121, … . Bytes 1000 to 1199 hold 3
      // of them (1036, 1097, 1158), so room becomes 197 + change.
      for (std::size_t k = 1000; k < 1200; ++k) room[wrong] += file[k] != '\n';
      // Rebuilding the offsets as running sums keeps every other slot the same size as its
      // letters.
      for (std::size_t i = 0; i < room.size(); ++i) {
        cut.offsets[i + 1] = cut.offsets[i] + static_cast<std::uint64_t>(room[i]);
      }
      std::vector<std::uint8_t> codes;
      const Result<RegionCodes> done = run(file, cut, table, codes);
      ASSERT_TRUE(done.ok());
      // Only region `wrong` mismatches, so it is the first mismatch whenever change is non-zero.
      EXPECT_EQ(done.value().mismatched, change == 0 ? -1 : static_cast<std::int64_t>(wrong));
    }
  }
}

TEST(RegionCodes, RefusesRangesOutsideTheFileAndInconsistentInputs) {
  // The file holds 6 bytes. The range [0, 2) holds A and C, which fills the 2-code slot that the
  // offsets {0, 2} describe.
  const std::vector<std::uint8_t> file = {'A', 'C', '\n', 'G', 'T', '\n'};
  const auto table = package_table();
  std::vector<std::uint8_t> codes(2);
  const std::vector<std::uint64_t> offsets = {0, 2};
  const auto refused = [&](std::vector<std::int64_t> first, std::vector<std::int64_t> last,
                           std::vector<std::uint64_t> offs) {
    const Result<RegionCodes> done = code_regions(file, first, last, offs, table, codes);
    return done.ok() ? std::string() : done.failure().message;
  };
  EXPECT_EQ(refused({0}, {2}, offsets), "");
  // The range ends at 7, past the 6 bytes, and the message must state the file size.
  EXPECT_NE(refused({0}, {7}, offsets).find("not within the file (6 bytes)"), std::string::npos);
  EXPECT_NE(refused({-1}, {2}, offsets).find("not within the file"), std::string::npos);
  // A range whose first byte lies after its last is refused in the same way as one outside the
  // file.
  EXPECT_NE(refused({3}, {2}, offsets).find("not within the file"), std::string::npos);
  // The offsets end at 3, but the codes vector holds only 2 entries.
  EXPECT_NE(refused({0}, {2}, {0, 3}).find("offsets"), std::string::npos);
  // Two first values with only one last value fail the one-value-per-region check.
  EXPECT_NE(refused({0, 0}, {2}, offsets).find("one value per region"), std::string::npos);
  // This table has 255 entries, one short of a code for every byte value.
  const std::vector<std::uint8_t> short_table(255, 0);
  const std::vector<std::int64_t> first = {0}, last = {2};
  EXPECT_FALSE(code_regions(file, first, last, offsets, short_table, codes).ok());
}

}  // namespace
}  // namespace morva::motif_scan
