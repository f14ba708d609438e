// Internals of complete scoring that Python cannot reach: the generator's first outputs, the
// median's tie order, the float32 exactness rule, and B's stable per-gene sort.
#include "scoring/control_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "scoring/sampling.hpp"

namespace morva::scoring {
namespace {

TEST(MmixGenerator, FirstOutputIsOneStepFromTheSeed) {
  MmixGenerator generator(0);
  EXPECT_EQ(generator.next(), 1442695040888963407ULL >> 33);
  const std::uint64_t second = 1442695040888963407ULL * 6364136223846793005ULL +
                               1442695040888963407ULL;  // wraps modulo 2^64
  EXPECT_EQ(generator.next(), second >> 33);
  MmixGenerator top(~std::uint64_t{0});
  EXPECT_LT(top.next(), std::uint64_t{1} << 31);  // outputs are 31 bits
}

TEST(Median, OddEvenAndSignedZeroKeepTheirOrder) {
  EXPECT_EQ(median_weight(std::vector<double>{3.0, 1.0, 2.0}, 0), 2.0);
  EXPECT_EQ(median_weight(std::vector<double>{4.0, 1.0}, 0), 2.5);
  EXPECT_TRUE(std::isnan(median_weight(std::vector<double>{std::nan("")}, 0)));  // not sorted
  // -0.0 and 0.0 compare equal; a stable sort leaves the middle one where it was.
  EXPECT_TRUE(std::signbit(median_weight(std::vector<double>{0.0, -0.0, 0.0}, 0)));
  EXPECT_FALSE(std::signbit(median_weight(std::vector<double>{-0.0, 0.0, -0.0}, 0)));
  EXPECT_THROW(median_weight(std::vector<double>{1.0, std::nan("")}, 4), InternalFailure);
  EXPECT_THROW(median_weight(std::vector<double>{}, 0), InternalFailure);
}

TEST(ExactInFloat32, RoundTripRule) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(
      exact_in_float32(std::vector<double>{0.5, -2.0, 0.0, -0.0, inf, -inf, std::ldexp(1.0, 127)}));
  EXPECT_TRUE(exact_in_float32(std::vector<double>{}));
  EXPECT_FALSE(exact_in_float32(std::vector<double>{0.5, 0.1}));
  EXPECT_FALSE(exact_in_float32(std::vector<double>{std::nan("")}));
  EXPECT_FALSE(exact_in_float32(std::vector<double>{1e300}));
  EXPECT_FALSE(exact_in_float32(std::vector<double>{1e-320}));  // below float32's subnormals
}

TEST(GeneCsrBuilder, StableSortByColumnKeepsPlacementOrderWithinAColumn) {
  // Row 1 gets column 1 before column 0 (never the case for real draws, which come control by
  // control), and column 0 twice.
  std::vector<std::size_t> counts(3, 0);
  for (const std::int64_t gene : {1, 1, 1, 0, 1}) count_entry(counts, gene);
  EXPECT_THROW(count_entry(counts, 3), InternalFailure);
  EXPECT_THROW(count_entry(counts, -1), InternalFailure);
  GeneCsrBuilder<double> builder(counts);
  builder.place(1, 1, 10.0);
  builder.place(1, 0, 20.0);
  builder.place(1, 0, 30.0);
  builder.place(0, 0, 40.0);
  builder.place(1, 2, 50.0);
  EXPECT_THROW(builder.place(0, 1, 60.0), InternalFailure);  // more than counted
  const GeneCsr<double> b = builder.finish();
  EXPECT_EQ(b.indptr, (std::vector<std::int32_t>{0, 1, 5, 5}));
  EXPECT_EQ(b.indices, (std::vector<std::int32_t>{0, 0, 0, 1, 2}));
  EXPECT_EQ(b.data, (std::vector<double>{40.0, 20.0, 30.0, 10.0, 50.0}));
}

TEST(DrawControls, RestartsAndChecksEveryIndex) {
  const std::vector<std::int32_t> genes = {0, 1};
  const std::vector<std::int64_t> knn = {1, 0, 0, 1};  // knn_k 2
  struct Drawn {
    std::uint64_t c;
    std::size_t k;
    std::int64_t gene;
  };
  auto draw = [&](std::span<const std::int64_t> table, std::uint64_t knn_k, std::uint64_t n_cols,
                  std::uint64_t n_ctrl_set) {
    std::vector<Drawn> out;
    draw_controls(genes, table, knn_k, n_cols, n_ctrl_set, 99,
                  [&](std::uint64_t c, std::size_t k, std::int64_t gene) {
                    out.push_back({c, k, gene});
                  });
    return out;
  };
  const auto first = draw(knn, 2, 2, 3);
  const auto second = draw(knn, 2, 2, 3);
  ASSERT_EQ(first.size(), 6u);
  MmixGenerator generator(99);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].c, i / 2);
    EXPECT_EQ(first[i].k, i % 2);
    EXPECT_EQ(first[i].gene, knn[(i % 2) * 2 + generator.next() % 2]);
    EXPECT_EQ(first[i].gene, second[i].gene);
  }
  EXPECT_THROW(draw(knn, 0, 2, 1), InternalFailure);                                    // knn_k 0
  EXPECT_THROW(draw(std::vector<std::int64_t>{0, 0, 0}, 2, 2, 8), InternalFailure);     // short
  EXPECT_THROW(draw(std::vector<std::int64_t>{2, 2, 2, 2}, 2, 2, 1), InternalFailure);  // >= n_cols
  EXPECT_TRUE(draw(knn, 0, 2, 0).empty());  // nothing to draw: knn_k is not used
}

}  // namespace
}  // namespace morva::scoring
