// Exact pruning: the bound never undercuts a window's in-order score, and the pruned kernels
// give the bits of the full scan while skipping most windows of log-odds matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "motif_scan/window_kernels.hpp"

namespace morva::motif_scan {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::size_t column(std::uint8_t code) { return std::min<std::size_t>(code, 4); }

double in_order_score(const std::vector<double>& table, std::size_t width,
                      const std::uint8_t* window) {
  double score = 0.0;
  for (std::size_t j = 0; j < width; ++j) score += table[j * kTableStride + column(window[j])];
  return score;
}

// Position-major log2-odds of Dirichlet-like columns with a pseudocount, N = column minimum:
// the shape of real motif matrices.
std::vector<double> log_odds_table(std::mt19937_64& rng, std::size_t width) {
  std::gamma_distribution<double> gamma(0.3, 1.0);
  std::vector<double> table(width * kTableStride);
  for (std::size_t j = 0; j < width; ++j) {
    double counts[4], total = 0.0;
    for (double& c : counts) total += c = 50.0 * gamma(rng) + 0.5;
    double low = kInf;
    for (int b = 0; b < 4; ++b) {
      table[j * kTableStride + b] = std::log2(counts[b] / total / 0.25);
      low = std::min(low, table[j * kTableStride + b]);
    }
    table[j * kTableStride + 4] = low;
  }
  return table;
}

// Values of widely different magnitudes, so that the order of additions changes the rounding.
std::vector<double> wild_table(std::mt19937_64& rng, std::size_t width) {
  std::vector<double> table(width * kTableStride);
  for (double& value : table) {
    value = std::normal_distribution<double>(0.0, 1.0)(rng) *
            std::pow(10.0, std::uniform_real_distribution<double>(-6, 6)(rng));
  }
  return table;
}

std::vector<std::uint8_t> random_codes(std::mt19937_64& rng, std::size_t length, double p_n) {
  std::vector<std::uint8_t> codes(length);
  for (auto& code : codes) {
    code = std::bernoulli_distribution(p_n)(rng)
               ? 4
               : static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 3)(rng));
  }
  return codes;
}

// Thresholds from below every score to above any, including exact window scores (ties at the
// threshold) and the best score itself (ties at the best).
std::vector<double> thresholds_for(const std::vector<double>& table, std::size_t width,
                                   const std::vector<std::uint8_t>& codes) {
  std::vector<double> scores;
  for (std::size_t s = 0; s + width <= codes.size(); ++s) {
    scores.push_back(in_order_score(table, width, codes.data() + s));
  }
  std::sort(scores.begin(), scores.end());
  const double top = scores.back();
  return {-kInf,
          -1e300,
          scores[scores.size() / 2],
          scores[scores.size() * 9 / 10],
          scores[scores.size() - 1 - scores.size() / 1000],
          top,
          std::nextafter(top, kInf),
          top + 1.0,
          1e300,
          kInf,
          kNaN};
}

// Every kernel on one input, held against the full portable scan.
void expect_kernels_agree(const std::vector<double>& table, std::size_t width,
                          const std::vector<std::uint8_t>& codes, double threshold) {
  const WindowStats full =
      score_windows_scalar(table.data(), width, codes.data(), codes.size(), threshold);
  const auto bound = make_prune_bound(table.data(), width);
  ASSERT_TRUE(bound.has_value());
  if (std::isnan(threshold)) return;  // never pruned: the scorer takes the full scan
  const WindowStats portable = score_windows_pruned_scalar(table.data(), width, codes.data(),
                                                           codes.size(), threshold, *bound);
  EXPECT_TRUE(same_bits(full.best, portable.best)) << full.best << " " << portable.best;
  EXPECT_EQ(full.hits, portable.hits);
  if (!cpu_has_avx2()) return;
  VectorScratch scratch(width);
  const WindowStats vector = score_windows_pruned_avx2(table.data(), width, codes.data(),
                                                       codes.size(), threshold, *bound, scratch);
  EXPECT_TRUE(same_bits(full.best, vector.best)) << full.best << " " << vector.best;
  EXPECT_EQ(full.hits, vector.hits);
}

TEST(PruningTest, PrunedKernelsGiveTheBitsOfTheFullScan) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 120; ++round) {
    const std::size_t width = round % 40 == 39 ? 300 : 1 + round % 24;  // 300: no int8 bound
    const auto table = round % 3 == 0 ? wild_table(rng, width) : log_odds_table(rng, width);
    // From one window to several blocks, with every overlap of the last block.
    const std::size_t extra =
        std::uniform_int_distribution<std::size_t>(0, 90)(rng) + (round % 4 == 0 ? 3000 : 0);
    for (const std::size_t length : {width, width + 1, width + 47, width + 48 + extra}) {
      const auto codes = random_codes(rng, length, round % 5 == 0 ? 0.2 : 0.01);
      for (const double threshold : thresholds_for(table, width, codes)) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " width " << width << " length "
                                          << length << " threshold " << threshold);
        expect_kernels_agree(table, width, codes, threshold);
      }
    }
  }
}

TEST(PruningTest, RepeatedWindowsAndAllNSequencesTieAtTheBest) {
  std::mt19937_64 rng(5);
  for (const std::size_t width : {1, 4, 7, 12}) {
    const auto table = log_odds_table(rng, width);
    std::vector<std::uint8_t> periodic(600), all_n(600, 4);
    for (std::size_t k = 0; k < periodic.size(); ++k) periodic[k] = k % 4;
    for (const auto& codes : {periodic, all_n}) {
      for (const double threshold : thresholds_for(table, width, codes)) {
        SCOPED_TRACE(::testing::Message() << "width " << width << " threshold " << threshold);
        expect_kernels_agree(table, width, codes, threshold);
      }
    }
  }
}

TEST(PruningTest, NoBoundForNonFiniteOrHugeEntries) {
  std::mt19937_64 rng(9);
  for (const double bad : {kInf, -kInf, kNaN, 1e301}) {
    auto table = log_odds_table(rng, 6);
    table[2 * kTableStride + 3] = bad;
    EXPECT_FALSE(make_prune_bound(table.data(), 6).has_value()) << bad;
  }
  const auto table = log_odds_table(rng, 6);
  EXPECT_TRUE(make_prune_bound(table.data(), 6).has_value());
}

TEST(PruningTest, BoundsNeverUndercutTheInOrderScore) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 200; ++round) {
    const std::size_t width = 1 + round % 30;
    const auto table = round % 2 ? wild_table(rng, width) : log_odds_table(rng, width);
    const auto bound = make_prune_bound(table.data(), width);
    ASSERT_TRUE(bound.has_value());
    ASSERT_FALSE(bound->multiples.empty());
    const auto codes = random_codes(rng, width + 200, 0.05);
    for (std::size_t s = 0; s + width <= codes.size(); ++s) {
      const std::uint8_t* window = codes.data() + s;
      const double score = in_order_score(table, width, window);
      // the staged bound, after every stage
      double partial = 0.0;
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t j = bound->order[k];
        partial += table[j * kTableStride + column(window[j])];
        ASSERT_LE(score, partial + bound->rest[k + 1]) << "round " << round << " stage " << k;
      }
      // the quantized bound, through the cut: a window is skipped when its sum is at most
      // quantized_cut(cut), which must imply score < cut
      long sum = 0;
      for (std::size_t j = 0; j < width; ++j) sum += bound->multiples[j * 16 + column(window[j])];
      const std::int16_t at_score = quantized_cut(*bound, std::nextafter(score, kInf));
      ASSERT_LT(at_score, sum) << "round " << round << ": this window would be skipped";
    }
  }
}

TEST(PruningTest, QuantizedCutIsTheLargestSafeSum) {
  std::mt19937_64 rng(3);
  const auto table = log_odds_table(rng, 10);
  const auto bound = make_prune_bound(table.data(), 10);
  ASSERT_TRUE(bound.has_value());
  for (const double cut : {-30.0, -1.5, 0.0, 0.3, 7.25, 19.0}) {
    const double q = quantized_cut(*bound, cut);
    EXPECT_LT(bound->step * q + bound->margin, cut);
    EXPECT_GE(bound->step * (q + 1) + bound->margin, cut);
  }
  EXPECT_EQ(quantized_cut(*bound, -kInf), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(quantized_cut(*bound, -std::numeric_limits<double>::max()),
            std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(quantized_cut(*bound, 1e9), std::numeric_limits<std::int16_t>::max());
}

// Log-odds matrices at a strict threshold over random sequences: most windows are skipped.
TEST(PruningTest, SkipsMostWindowsOfLogOddsMatricesAtAStrictThreshold) {
  std::mt19937_64 rng(12);
  std::uint64_t windows = 0, portable_summed = 0, vector_summed = 0;
  for (int round = 0; round < 30; ++round) {
    const std::size_t width = 8 + round % 12;
    const auto table = log_odds_table(rng, width);
    const auto bound = make_prune_bound(table.data(), width);
    ASSERT_TRUE(bound.has_value());
    double highest = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      highest += *std::max_element(&table[j * kTableStride], &table[j * kTableStride + 4]);
    }
    const double threshold = 0.8 * highest;  // rarely reached by a random window
    VectorScratch scratch(width);
    for (int i = 0; i < 10; ++i) {
      const auto codes = random_codes(rng, 1000, 0.01);
      windows += codes.size() - width + 1;
      portable_summed += score_windows_pruned_scalar(table.data(), width, codes.data(),
                                                     codes.size(), threshold, *bound)
                             .summed;
      if (cpu_has_avx2()) {
        vector_summed += score_windows_pruned_avx2(table.data(), width, codes.data(), codes.size(),
                                                   threshold, *bound, scratch)
                             .summed;
      }
    }
  }
  EXPECT_LT(portable_summed, windows / 10);
  if (cpu_has_avx2()) {
    EXPECT_LT(vector_summed, windows / 10);
  }
}

}  // namespace
}  // namespace morva::motif_scan

namespace morva::motif_scan {
namespace {

// The saturating byte sum of a window's deficits, as the vector kernel adds them.
int window_deficit(const DeficitTable& deficits, std::size_t width, const std::uint8_t* window) {
  int sum = 0;
  for (std::size_t j = 0; j < width; ++j) {
    sum = std::min(255, sum + deficits.values[j * 16 + column(window[j])]);
  }
  return sum;
}

TEST(DeficitTest, AWindowIsNeverSkippedAtACutJustAboveItsScore) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 200; ++round) {
    const std::size_t width = 1 + round % 30;
    const auto table = round % 2 ? wild_table(rng, width) : log_odds_table(rng, width);
    const auto bound = make_prune_bound(table.data(), width);
    ASSERT_TRUE(bound.has_value());
    const auto codes = random_codes(rng, width + 200, 0.05);
    // steps from far finer than the entries (bytes saturate) to coarser than all of them
    for (const double threshold : thresholds_for(table, width, codes)) {
      if (std::isnan(threshold)) continue;
      DeficitTable deficits;
      build_deficits(table.data(), width, *bound, first_deficit_step(*bound, threshold), deficits);
      for (std::size_t s = 0; s + width <= codes.size(); ++s) {
        const double score = in_order_score(table, width, codes.data() + s);
        const int k = deficit_cut(deficits, std::nextafter(score, kInf));
        ASSERT_LT(window_deficit(deficits, width, codes.data() + s), k)
            << "round " << round << " threshold " << threshold << ": window " << s
            << " would be skipped";
      }
    }
  }
}

TEST(DeficitTest, DeficitCutIsTheSmallestSafeCount) {
  std::mt19937_64 rng(8);
  const auto table = log_odds_table(rng, 10);
  const auto bound = make_prune_bound(table.data(), 10);
  ASSERT_TRUE(bound.has_value());
  DeficitTable deficits;
  build_deficits(table.data(), 10, *bound, 0.125, deficits);
  for (const double cut : {-30.0, -1.5, 0.0, 0.3, 7.25, deficits.top, deficits.top + 1.0}) {
    const int k = deficit_cut(deficits, cut);
    if (k == 256) {
      EXPECT_GE(deficits.top - deficits.step * 255, cut) << cut;
      continue;
    }
    EXPECT_LT(deficits.top - deficits.step * k, cut) << cut;
    if (k > 0) {
      EXPECT_GE(deficits.top - deficits.step * (k - 1), cut) << cut;
    }
  }
  EXPECT_EQ(deficit_cut(deficits, -kInf), 256);
  EXPECT_EQ(deficit_cut(deficits, deficits.top + 1.0), 0);
}

// One scratch over many sequences, as a scan uses it: strips whose cut lies too far down for
// the bytes (all-N stretches at a threshold near the top) make the step double, dense strips
// (a loose threshold) are scored in full for a while, and the counts of hits alone agree too.
TEST(DeficitTest, OneScratchOverManySequencesKeepsTheBits) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 rng(17);
  for (const std::size_t width : {6, 11, 19}) {
    const auto table = log_odds_table(rng, width);
    const auto bound = make_prune_bound(table.data(), width);
    ASSERT_TRUE(bound.has_value());
    for (const double share : {0.99, 0.5, 0.01}) {  // of the top: strict to loose
      const double threshold = bound->lowest + share * (bound->rest[0] - bound->lowest);
      VectorScratch scratch(width), hits_scratch(width);
      for (int i = 0; i < 150; ++i) {
        auto codes = random_codes(rng, 300 + (i % 7) * 1500, i % 3 == 0 ? 0.97 : 0.01);
        const WindowStats full =
            score_windows_scalar(table.data(), width, codes.data(), codes.size(), threshold);
        const WindowStats pruned = score_windows_pruned_avx2(
            table.data(), width, codes.data(), codes.size(), threshold, *bound, scratch);
        ASSERT_TRUE(same_bits(full.best, pruned.best)) << width << " " << share << " " << i;
        ASSERT_EQ(full.hits, pruned.hits) << width << " " << share << " " << i;
        const WindowStats hits = score_windows_pruned_avx2(
            table.data(), width, codes.data(), codes.size(), threshold, *bound, hits_scratch, true);
        ASSERT_EQ(full.hits, hits.hits) << width << " " << share << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace morva::motif_scan
