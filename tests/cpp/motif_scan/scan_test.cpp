// Forward PSSM scan held against a plain per-window reference written here, plus the checks,
// the stop flag and thread-count independence.
#include "motif_scan/scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "motif_scan/window_kernels.hpp"
#include "threads/pool.hpp"

namespace morva::motif_scan {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owned inputs of one scan.
struct Case {
  // The PSSM blocks sit back to back. Each holds 5 × width values, row-major by code (A, C, G, T,
  // N) and then by position, as reference_window reads them.
  std::vector<double> pssms;
  std::vector<std::uint64_t> widths;
  std::vector<double> thresholds;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint64_t> offsets;

  ScanInput input() const { return {pssms, widths, thresholds, codes, offsets}; }
  // An empty offsets list means no sequences. Otherwise sequence i is codes[offsets[i],
  // offsets[i+1]).
  std::size_t n_seq() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  void add_sequence(const std::vector<std::uint8_t>& sequence) {
    // The first sequence added seeds offsets with the current length of codes.
    if (offsets.empty()) offsets.push_back(codes.size());
    codes.insert(codes.end(), sequence.begin(), sequence.end());
    offsets.push_back(codes.size());
  }
};

// Both vectors are indexed p * n_seq + i, with the PSSM outer and the sequence inner.
struct Results {
  std::vector<float> best;
  std::vector<std::int32_t> hits;
};

// Reads the row-major blocks directly, one window at a time: no scan copy, no grouping.
double reference_window(const double* block, std::size_t width, const std::uint8_t* window) {
  double score = 0.0;
  for (std::size_t j = 0; j < width; ++j) {
    // Any code of 4 or above scores from the fifth row, the N row.
    const std::size_t row = window[j] < 4 ? window[j] : 4;
    score += block[row * width + j];
  }
  return score;
}

// Best starts at -inf and is stored only if some window beats it. So a sequence shorter than w, a
// set of windows that are all -inf, or a set of NaN scores leaves NaN. Hits use >=, so a NaN
// threshold counts nothing and a -inf threshold counts every window whose score is not NaN.
Results reference_scan(const Case& c) {
  const std::size_t n_seq = c.n_seq();
  Results r{std::vector<float>(c.widths.size() * n_seq, std::numeric_limits<float>::quiet_NaN()),
            std::vector<std::int32_t>(c.widths.size() * n_seq, 0)};
  std::size_t block = 0;
  for (std::size_t p = 0; p < c.widths.size(); ++p) {
    const std::size_t w = c.widths[p];
    for (std::size_t i = 0; i < n_seq; ++i) {
      const std::size_t start = c.offsets[i], length = c.offsets[i + 1] - start;
      if (length < w) continue;
      double best = -kInf;
      std::int32_t hits = 0;
      for (std::size_t s = 0; s + w <= length; ++s) {
        const double score = reference_window(&c.pssms[block], w, &c.codes[start + s]);
        if (score >= c.thresholds[p]) ++hits;
        if (score > best) best = score;
      }
      if (best > -kInf) r.best[p * n_seq + i] = static_cast<float>(best);
      r.hits[p * n_seq + i] = hits;
    }
    // The next PSSM's block starts 5 × w values further on.
    block += 5 * w;
  }
  return r;
}

std::unique_ptr<threads::Pool> make_pool(std::uint64_t workers) {
  auto pool = threads::Pool::create(workers);
  // A pool that fails to build is thrown as an exception, so the test fails with the pool's
  // message.
  if (!pool.ok()) throw std::runtime_error(pool.failure().message);
  return std::move(pool).value();
}

Results run_scan(const Case& c, std::uint64_t workers, bool stop_first = false,
                 Pruning pruning = Pruning::kOn, std::optional<ScorePath> path = std::nullopt) {
  const std::size_t n = c.widths.size() * c.n_seq();
  // The outputs start as NaN and 0, the same as the reference's untouched pairs, so pairs the scan
  // skips still compare equal.
  Results r{std::vector<float>(n, std::numeric_limits<float>::quiet_NaN()),
            std::vector<std::int32_t>(n, 0)};
  const std::atomic<bool> stop{stop_first};
  auto pool = make_pool(workers);
  scan(c.input(), *pool, stop, r.best, r.hits, pruning, path);
  return r;
}

// Comparing bytes lets NaN equal NaN and tells -0 from +0, so each result must match the other bit
// for bit.
template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

void expect_same(const Results& got, const Results& want) {
  EXPECT_TRUE(same_bytes(got.best, want.best));
  EXPECT_TRUE(same_bytes(got.hits, want.hits));
}

// Values of widely different magnitudes, so that adding them in another order changes the
// rounded sum; a few infinities make some windows -inf, +inf or NaN.
double random_value(std::mt19937_64& rng, double p_infinite) {
  if (std::bernoulli_distribution(p_infinite)(rng)) {
    return std::bernoulli_distribution(0.7)(rng) ? -kInf : kInf;
  }
  const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-3, 3)(rng));
  return std::normal_distribution<double>(0.0, 1.0)(rng) * magnitude;
}

std::vector<std::uint8_t> random_sequence(std::mt19937_64& rng, std::size_t length, double p_n) {
  std::vector<std::uint8_t> sequence(length);
  for (auto& code : sequence) {
    // Each code is N (4) with chance p_n, otherwise A to T uniformly.
    code = std::bernoulli_distribution(p_n)(rng)
               ? 4
               : static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 3)(rng));
  }
  return sequence;
}

// Random PSSMs of widths 1..20 and sequences of lengths 0..max_length with N codes. Thresholds
// mix exact window scores (hits on equality), NaN, -inf and random values.
Case random_case(std::uint64_t seed, std::size_t n_pssm, std::size_t n_seq,
                 std::size_t max_length) {
  std::mt19937_64 rng(seed);
  Case c;
  // Sequences come first so that thresholds can be taken from real windows of the codes.
  for (std::size_t i = 0; i < n_seq; ++i) {
    c.add_sequence(
        random_sequence(rng, std::uniform_int_distribution<std::size_t>(0, max_length)(rng), 0.1));
  }
  for (std::size_t p = 0; p < n_pssm; ++p) {
    const std::size_t w = std::uniform_int_distribution<std::size_t>(1, 20)(rng);
    c.widths.push_back(w);
    const std::size_t block = c.pssms.size();
    for (std::size_t k = 0; k < 5 * w; ++k) c.pssms.push_back(random_value(rng, 0.01));
    // Passing 0.0 keeps the random threshold finite.
    double threshold = random_value(rng, 0.0);
    // Kind 0 gives NaN, kind 1 gives -inf, kind 2 keeps the random value, and kinds 3 to 5 take an
    // exact window score. That window starts anywhere in the joined codes and may straddle two
    // sequences. If the codes are shorter than w, the random value stays.
    const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
    if (kind == 0) threshold = kNaN;
    if (kind == 1) threshold = -kInf;
    if (kind >= 3 && c.codes.size() >= w) {
      const std::size_t s = std::uniform_int_distribution<std::size_t>(0, c.codes.size() - w)(rng);
      threshold = reference_window(&c.pssms[block], w, &c.codes[s]);
    }
    c.thresholds.push_back(threshold);
  }
  return c;
}

TEST(ScanTest, MatchesReferenceOnRandomInputsForEveryWorkerCount) {
  // 60 x 120 = 7,200 pairs, lengths up to 70 so that shorter-than-w, exactly-w and empty
  // sequences all occur.
  const Case c = random_case(11, 60, 120, 70);
  const Results want = reference_scan(c);
  // Every worker count must reproduce the reference bit for bit.
  for (const std::uint64_t workers : {1, 2, 7}) {
    SCOPED_TRACE(workers);
    expect_same(run_scan(c, workers), want);
  }
  // These counts check that the fixture really produces NaN bests and hits.
  std::size_t nan_best = 0, hit_pairs = 0;
  for (std::size_t k = 0; k < want.best.size(); ++k) {
    nan_best += std::isnan(want.best[k]);
    hit_pairs += want.hits[k] > 0;
  }
  EXPECT_GT(nan_best, 0u);  // the fixture does exercise the NaN and hit cases
  EXPECT_GT(hit_pairs, 0u);
}

TEST(ScanTest, LongSequencesMatchReference) {
  // Crosses the vector path's strips and leaves scalar tails of every size.
  Case c = random_case(5, 12, 0, 0);
  // The case was built with no codes, so its thresholds are only NaN, -inf or random values.
  std::mt19937_64 rng(6);
  for (const std::size_t length :
       {kStripWindows - 1, kStripWindows + 3, 3 * kStripWindows + 18, std::size_t{5000}}) {
    c.add_sequence(random_sequence(rng, length, 0.05));
  }
  expect_same(run_scan(c, 2), reference_scan(c));
}

TEST(ScanTest, PruningAndPathChangeNoBit) {
  // Long sequences, so that pruning has blocks to skip; thresholds of every kind.
  Case c = random_case(21, 40, 0, 0);
  std::mt19937_64 rng(22);
  // Every tenth sequence is all N (p_n = 1.0). The others are mostly A to T, with lengths of 0 to
  // 900.
  for (int i = 0; i < 30; ++i) {
    c.add_sequence(random_sequence(rng, std::uniform_int_distribution<std::size_t>(0, 900)(rng),
                                   i % 10 == 0 ? 1.0 : 0.01));
  }
  // The baseline uses one worker, no pruning and the portable path. Once it matches the reference,
  // each path and worker count with pruning on must match it exactly.
  const Results want = run_scan(c, 1, false, Pruning::kOff, ScorePath::kPortable);
  expect_same(want, reference_scan(c));
  std::vector<ScorePath> paths = {ScorePath::kPortable};
  // The AVX2 path is tried only on a CPU that has AVX2.
  if (cpu_has_avx2()) paths.push_back(ScorePath::kAvx2);
  for (const ScorePath path : paths) {
    for (const std::uint64_t workers : {1, 2, 7}) {
      SCOPED_TRACE(::testing::Message()
                   << "path " << static_cast<int>(path) << " workers " << workers);
      expect_same(run_scan(c, workers, false, Pruning::kOn, path), want);
    }
  }
}

// A width-2 PSSM with values chosen so that window scores are exact small numbers.
Case small_case() {
  // A window's score is the column-0 value for its first code plus the column-1 value for its
  // second code.
  Case c;
  c.widths = {2};
  //            pos0  pos1
  c.pssms = {1.0,  10.0,    // A
             2.0,  20.0,    // C
             3.0,  30.0,    // G
             4.0,  40.0,    // T
             -1.0, -10.0};  // N
  c.thresholds = {22.0};
  return c;
}

TEST(ScanTest, SmallCasesTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<std::uint8_t> sequence;
    double threshold;
    float best;
    std::int32_t hits;
  };
  // For "exactly one window", C then G scores 2 + 30 = 32, which reaches the threshold of 0. For
  // the NaN row, both T,T windows score 44.
  const std::vector<Row> rows = {
      {"empty", {}, 0.0, nan, 0},
      {"shorter than the PSSM", {0}, -kInf, nan, 0},
      {"exactly one window", {1, 2}, 0.0, 32.0f, 1},
      {"score equal to threshold is a hit", {0, 1, 1}, 22.0, 22.0f, 1},  // 21, 22
      {"N uses the fifth row", {4, 4, 3}, -kInf, 39.0f, 2},              // -11, 39
      {"NaN threshold counts nothing", {3, 3, 3}, kNaN, 44.0f, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Case c = small_case();
    c.thresholds = {row.threshold};
    c.add_sequence(row.sequence);
    const Results got = run_scan(c, 1);
    // The case holds one PSSM and one sequence, so each result holds a single pair.
    expect_same(got, {{row.best}, {row.hits}});
  }
}

TEST(ScanTest, MinusInfinityWindowsLeaveBestNaNButCountAtMinusInfinityThreshold) {
  Case c = small_case();
  // Values 0, 2, 4, 6 and 8 are column 0 of every row, so each of the 4 windows scores -inf. No
  // window beats the starting -inf, so best stays NaN, yet -inf >= -inf counts all 4.
  c.pssms[0] = c.pssms[2] = c.pssms[4] = c.pssms[6] = c.pssms[8] = -kInf;  // position 0
  c.add_sequence({0, 1, 2, 3, 4});
  c.thresholds = {-kInf};
  const Results at_minus_inf = run_scan(c, 1);
  EXPECT_TRUE(std::isnan(at_minus_inf.best[0]));
  EXPECT_EQ(at_minus_inf.hits[0], 4);
  c.thresholds = {0.0};
  EXPECT_EQ(run_scan(c, 1).hits[0], 0);
}

TEST(ScanTest, ExtraValuesBeyondWidthsAreIgnored) {
  Case c = random_case(3, 8, 30, 40);
  const Results want = run_scan(c, 1);
  // The trailing PSSM values and thresholds belong to no width. The trailing codes lie after the
  // last offset, so no sequence reads them.
  c.pssms.insert(c.pssms.end(), {kNaN, 1e300, -kInf});
  c.thresholds.insert(c.thresholds.end(), {kNaN, -kInf});
  c.codes.insert(c.codes.end(), {4, 0, 3});
  // Validation accepts surplus entries, and the result must not change.
  ASSERT_TRUE(validate(c.input()).ok());
  expect_same(run_scan(c, 1), want);
}

TEST(ScanTest, StopFlagSetBeforeTheScanLeavesNaNAndZero) {
  const Case c = random_case(4, 20, 50, 40);
  // The stop flag is set before the scan starts, so no pair is written.
  const Results got = run_scan(c, 2, /*stop_first=*/true);
  const std::size_t n = c.widths.size() * c.n_seq();
  expect_same(got, {std::vector<float>(n, std::numeric_limits<float>::quiet_NaN()),
                    std::vector<std::int32_t>(n, 0)});
}

// Validation accepts width 0. The scan throws only when a sequence exists and the stop flag is
// clear.
TEST(ScanTest, WidthZeroThrowsOnlyWhenItMeetsASequence) {
  Case c = small_case();
  c.widths = {2, 0};
  c.thresholds = {0.0, 0.0};
  ASSERT_TRUE(validate(c.input()).ok());
  EXPECT_NO_THROW(run_scan(c, 2));  // no sequences
  c.add_sequence({0, 1, 2});
  EXPECT_NO_THROW(run_scan(c, 2, /*stop_first=*/true));
  try {
    run_scan(c, 2);
    FAIL() << "width 0 was scanned";
  } catch (const InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "window size must be non-zero");
  }
}

TEST(ScanTest, UnvalidatedOffsetsThrowInsteadOfReadingOutside) {
  for (const std::vector<std::uint64_t>& offsets :
       std::vector<std::vector<std::uint64_t>>{{0, 3, 2, 5}, {0, 9, 5}}) {
    Case c = small_case();
    c.codes = {0, 1, 2, 3, 0};
    c.offsets = offsets;
    EXPECT_FALSE(validate(c.input()).ok());
    // Scanning without validation must throw rather than read outside the codes.
    EXPECT_THROW(run_scan(c, 1), InternalFailure);
  }
}

// Each row edits a base case with widths {2}, 10 PSSM values, 1 threshold, 5 codes and offsets {0,
// 2, 5}. When a row breaks several rules, the first failing check in the order sizes, codes,
// offsets is the one reported.
TEST(ValidateTest, MessagesAndOrder) {
  const std::string sizes =
      "scan_motifs_fwd: pssms, thresholds or seq_offsets do not match widths and seq_codes";
  const std::string codes = "scan_motifs_fwd: seq_codes must be 0..=4 (A, C, G, T, N)";
  const std::string offsets =
      "scan_motifs_fwd: seq_offsets must be non-decreasing and at most the length of seq_codes";
  struct Row {
    const char* name;
    void (*edit)(Case&);
    std::string message;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"valid", [](Case&) {}, ""},
      {"nothing at all", [](Case& c) { c = Case{}; }, ""},
      {"width 0", [](Case& c) { c.widths.push_back(0), c.thresholds.push_back(0); }, ""},
      {"pssms one short", [](Case& c) { c.pssms.pop_back(); }, sizes},
      {"thresholds short", [](Case& c) { c.thresholds.clear(); }, sizes},
      {"last offset past the codes", [](Case& c) { c.offsets.back() = 6; }, sizes},
      {"sum of widths overflows",
       [](Case& c) {
         // The widths sum to 2^63, so the 5 × 2^63 PSSM values needed exceed 64 bits. This must be
         // reported as a size mismatch.
         c.widths = {std::uint64_t{1} << 62, std::uint64_t{1} << 62};
         c.thresholds = {0, 0};
       },
       sizes},
      {"sizes come before codes",
       [](Case& c) {
         c.pssms.pop_back();
         c.codes.push_back(9);
       },
       sizes},
      {"code 5 beyond the last offset", [](Case& c) { c.codes.push_back(5); }, codes},
      {"code 255", [](Case& c) { c.codes[0] = 255; }, codes},
      {"codes come before offsets",
       [](Case& c) {
         c.codes[1] = 5;
         // Both the codes and the offsets are wrong here, and the codes message must win.
         c.offsets = {0, 4, 2, 5};
       },
       codes},
      {"decreasing offsets",
       [](Case& c) {
         c.offsets = {0, 4, 2, 5};
       },
       offsets},
      {"inner offset past the codes",
       [](Case& c) {
         c.offsets = {0, 7, 5};
       },
       offsets},
      {"first offset not 0 is fine",
       [](Case& c) {
         // Code 0 lies before the first offset and belongs to no sequence.
         c.offsets = {1, 2, 5};
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Case c = small_case();
    c.codes = {0, 1, 2, 3, 4};
    c.offsets = {0, 2, 5};
    row.edit(c);
    const Result<Done> result = validate(c.input());
    if (row.message.empty()) {
      EXPECT_TRUE(result.ok());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.failure().kind, FailureKind::kInvalidInput);
      EXPECT_EQ(result.failure().message, row.message);
    }
  }
}

}  // namespace
}  // namespace morva::motif_scan
