// Applying bucketed entries: the bits of one multiply-add per entry and column in entry order,
// whatever runs of shared output or dense rows the entries form, and the owned-row check.
#include "svd_pass/apply.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/errors.hpp"

namespace morva::svd_pass {
namespace {

constexpr std::size_t kRows = 40;

// Entries in runs of random length that share their output row (shared_out) or their dense row,
// the other row drawn at random, so that runs of one entry and long runs both occur.
template <class V>
std::vector<Entry<V>> runs_of_entries(bool shared_out, std::mt19937& rng) {
  std::vector<Entry<V>> entries;
  std::uniform_int_distribution<std::uint32_t> row(0, kRows - 1);
  std::uniform_int_distribution<std::size_t> length(1, 9);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  while (entries.size() < 400) {
    const std::uint32_t shared = row(rng);
    for (std::size_t e = length(rng); e > 0; --e) {
      const std::uint32_t other = row(rng);
      entries.push_back(
          {shared_out ? shared : other, shared_out ? other : shared, static_cast<V>(value(rng))});
    }
  }
  return entries;
}

// The reference: every entry in order, every column, one rounded product and one rounded sum.
template <class V>
std::vector<double> one_at_a_time(std::vector<double> out, const std::vector<double>& dense,
                                  const std::vector<Entry<V>>& entries, std::size_t k) {
  for (const Entry<V>& at : entries) {
    for (std::size_t j = 0; j < k; ++j) {
      const double product = dense[at.dense_row * k + j] * static_cast<double>(at.value);
      out[at.out_row * k + j] = out[at.out_row * k + j] + product;
    }
  }
  return out;
}

template <class V>
void expect_reference_bits(Mode mode, Layout layout, std::size_t k, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // xb on row chunks and xty on column chunks: output rows follow the lines.
  const bool owned = strategy_for(mode, layout) == Strategy::kOwned;
  const std::vector<Entry<V>> entries = runs_of_entries<V>(owned, rng);
  std::normal_distribution<double> normal;
  std::vector<double> dense(kRows * k), out(kRows * k);
  for (double& d : dense) d = normal(rng);
  for (double& o : out) o = normal(rng);  // the output's own values come first in every sum
  const std::vector<double> expected = one_at_a_time(out, dense, entries, k);

  Bucketed bucketed;
  bucketed.is_f32 = std::is_same_v<V, float>;
  if constexpr (std::is_same_v<V, float>) {
    bucketed.f32.assign(entries.begin(), entries.end());
  } else {
    bucketed.f64.assign(entries.begin(), entries.end());
  }
  const Product product{layout,  mode,  kRows, kRows, {},         nullptr,
                        nullptr, dense, kRows, k,     out.data(), kRows};
  // In two slices cut inside a run: a run split between calls gives the same bits.
  const std::size_t cut = entries.size() / 2 + 1;
  apply_entries(product, bucketed, 0, cut, RowRange{0, kRows});
  apply_entries(product, bucketed, cut, entries.size(), RowRange{0, kRows});
  EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)), 0)
      << "k " << k << (owned ? " owned" : " owner-computes");
}

TEST(ApplyEntries, GivesTheBitsOfOneEntryAtATimeForEveryWidthAndStrategy) {
  for (const std::size_t k : {1, 3, 4, 5, 31, 32, 33, 36, 64, 70}) {
    for (const Layout layout : {Layout::kCsr, Layout::kCsc}) {
      for (const Mode mode : {Mode::kXb, Mode::kXty}) {
        const auto seed = static_cast<std::uint32_t>(k * 4 + (layout == Layout::kCsr ? 0 : 2) +
                                                     (mode == Mode::kXb ? 0 : 1));
        expect_reference_bits<float>(mode, layout, k, seed);
        expect_reference_bits<double>(mode, layout, k, seed);
      }
    }
  }
}

TEST(ApplyEntries, AnOutputRowOutsideTheOwnedRowsIsAnInternalFailureInAnyRun) {
  const std::size_t k = 8;
  std::vector<double> dense(kRows * k, 1.0), out(kRows * k, 0.0);
  for (const Mode mode : {Mode::kXb, Mode::kXty}) {
    // Row 30 is outside [0, 20): first in a run of a shared output row (owned), or the second
    // entry of a run of a shared dense row (owner-computes).
    Bucketed bucketed;
    bucketed.is_f32 = true;
    if (mode == Mode::kXb) {
      bucketed.f32 = {{3, 1, 1.0f}, {30, 2, 1.0f}, {30, 5, 1.0f}};
    } else {
      bucketed.f32 = {{3, 1, 1.0f}, {30, 1, 1.0f}, {4, 1, 1.0f}};
    }
    const Product product{Layout::kCsr, mode,  kRows, kRows, {},         nullptr,
                          nullptr,      dense, kRows, k,     out.data(), kRows};
    EXPECT_THROW(apply_entries(product, bucketed, 0, 3, RowRange{0, 20}), InternalFailure);
    EXPECT_THROW(apply_entries(product, bucketed, 0, 4, RowRange{0, kRows}), InternalFailure);
    EXPECT_NO_THROW(apply_entries(product, bucketed, 0, 1, RowRange{0, 20}));
  }
}

}  // namespace
}  // namespace morva::svd_pass
