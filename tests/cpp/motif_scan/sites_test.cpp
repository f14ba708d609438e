// Motif sites held against a per-window reference written here: order, strands, scores, the
// max_sites count and independence from the pool size.
#include "motif_scan/sites.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <tuple>
#include <vector>

#include "threads/pool.hpp"

namespace morva::motif_scan {
namespace {

// The flat arrays a scan takes: pssms holds 5 * w doubles per PSSM back to back, and offsets
// starts at {0} so sequence i covers codes[offsets[i], offsets[i + 1]).
struct Case {
  std::vector<double> pssms;
  std::vector<std::uint64_t> widths;
  std::vector<double> thresholds;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint64_t> offsets{0};
  ScanInput input() const { return {pssms, widths, thresholds, codes, offsets}; }
};

// Widths fall in 2..10 and each threshold is 1.2 * sqrt(w), so w = 4 gives 2.4; sequence lengths
// fall in 0..59, which yields empty sequences and ones shorter than a PSSM.
Case random_case(std::uint32_t seed, std::size_t n_pssm, std::size_t n_seq) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Case c;
  for (std::size_t p = 0; p < n_pssm; ++p) {
    const std::size_t w = 2 + rng() % 9;
    c.widths.push_back(w);
    for (std::size_t k = 0; k < 5 * w; ++k) c.pssms.push_back(normal(rng));
    c.thresholds.push_back(1.2 * std::sqrt(static_cast<double>(w)));
  }
  for (std::size_t i = 0; i < n_seq; ++i) {
    const std::size_t length = rng() % 60;
    for (std::size_t k = 0; k < length; ++k) c.codes.push_back(rng() % 5);
    c.offsets.push_back(c.codes.size());
  }
  return c;
}

// Reads row code, column j of a w-column block; codes above 4 use row 4, so w = 2 and codes {1, 7}
// sum block[2] + block[9].
double window(const std::vector<double>& block, std::size_t w, const std::uint8_t* codes) {
  double sum = 0.0;
  for (std::size_t j = 0; j < w; ++j) sum += block[std::min<std::size_t>(codes[j], 4) * w + j];
  return sum;
}

// Every window of every PSSM and strand, in the documented order.
std::vector<Site> reference(const Case& c) {
  std::vector<Site> sites;
  std::size_t at = 0;
  // Sites come out by PSSM, then sequence, then start, forward before reverse at the same start;
  // the reverse strand scores the same codes with the reverse-complement block.
  for (std::size_t p = 0; p < c.widths.size(); ++p) {
    const std::size_t w = c.widths[p];
    std::vector<double> forward(c.pssms.begin() + at, c.pssms.begin() + at + 5 * w);
    const std::vector<double> reverse = reverse_complement_block(forward, w);
    at += 5 * w;
    for (std::size_t i = 0; i + 1 < c.offsets.size(); ++i) {
      const std::size_t length = c.offsets[i + 1] - c.offsets[i];
      // Written as s + w <= length so a sequence shorter than w gives no window instead of an
      // unsigned wrap.
      for (std::size_t s = 0; s + w <= length; ++s) {
        const std::uint8_t* codes = c.codes.data() + c.offsets[i] + s;
        const double f = window(forward, w, codes), r = window(reverse, w, codes);
        // The threshold is inclusive: a score equal to it is a site.
        if (f >= c.thresholds[p]) sites.push_back({p, i, s, 0, f});
        if (r >= c.thresholds[p]) sites.push_back({p, i, s, 1, r});
      }
    }
  }
  return sites;
}

auto key(const Site& s) { return std::tuple(s.pssm, s.sequence, s.start, s.reverse, s.score); }

// ~0ull is the largest uint64, so by default nothing is refused; EXPECT is used because ASSERT
// cannot return a vector, and the empty fallback then fails the caller's size check.
std::vector<Site> run(const Case& c, std::uint64_t threads, std::uint64_t max_sites = ~0ull) {
  auto pool = threads::Pool::create(threads);
  std::atomic<bool> stop{false};
  auto found = find_sites(c.input(), true, max_sites, *pool.value(), stop);
  EXPECT_TRUE(found.ok());
  return found.ok() ? found.value() : std::vector<Site>{};
}

TEST(Sites, ReverseComplementBlockSwapsRowsAndReversesColumns) {
  // A and T rows swap, C and G swap, N stays, and every row's columns reverse: row A becomes {8,
  // 7}, N becomes {10, 9}.
  const std::vector<double> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // rows A C G T N, w = 2
  const std::vector<double> expected = {8, 7, 6, 5, 4, 3, 2, 1, 10, 9};
  EXPECT_EQ(reverse_complement_block(block, 2), expected);
}

TEST(Sites, EqualTheReferenceForEveryPoolSize) {
  const Case c = random_case(5, 40, 300);
  const std::vector<Site> expected = reference(c);
  ASSERT_GT(expected.size(), 100u);
  // The same list, order included, is required for one, two and seven threads.
  for (std::uint64_t threads : {1, 2, 7}) {
    const std::vector<Site> got = run(c, threads);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(key(got[k]), key(expected[k]));
  }
}

TEST(Sites, MaxSitesNamesTheCount) {
  const Case c = random_case(9, 10, 100);
  const std::size_t total = reference(c).size();
  ASSERT_GT(total, 3u);
  auto pool = threads::Pool::create(2);
  std::atomic<bool> stop{false};
  // The refusal names the full total, not 3, so counting runs past the limit; a limit equal to the
  // total then succeeds.
  auto refused = find_sites(c.input(), true, 3, *pool.value(), stop);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().message, "find_sites: the cut-off gives " + std::to_string(total) +
                                           " sites, more than max_sites (3)");
  EXPECT_EQ(run(c, 2, total).size(), total);
}

}  // namespace
}  // namespace morva::motif_scan
