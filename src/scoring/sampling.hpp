// Control-gene sampling: the MMIX linear congruential generator, the set normaliser (size times
// median weight) and the draws of one gene set. Pure C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/errors.hpp"
#include "scoring/checked.hpp"

namespace morva::scoring {

// Knuth's MMIX 64-bit LCG; each output is the top 31 bits of the new state. The first output
// comes from the state one step after the seed.
class MmixGenerator {
 public:
  explicit MmixGenerator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;  // modulo 2^64
    return state_ >> 33;
  }

 private:
  std::uint64_t state_;
};

// Median of `weights` (a copy is sorted ascending; equal values keep their order): the middle
// value for an odd count, else the mean of the two middle ones as (lo + hi) * 0.5. A NaN among
// two or more weights throws InternalFailure (a comparison without an order), as does an empty
// list. `set` only names the set in the message.
double median_weight(std::span<const double> weights, std::size_t set);

// The set normaliser: size (as float64) times the median weight.
double set_norm(std::span<const double> weights, std::size_t set);

// The draws of one gene set with the generator restarted at `seed`: for c = 0 .. n_ctrl_set - 1,
// and within it for each position k of the set in order, neighbour number (next() mod knn_k) of
// gene genes[k] in `knn_idx` (row-major, knn_k neighbours per gene); calls visit(c, k, neighbour)
// for each, in that order. The draws are a function of their arguments alone, so a caller may
// run them twice (to count, then to place) instead of storing them. Throws InternalFailure for
// knn_k = 0, a negative gene, a neighbour position outside `knn_idx` or a neighbour not in
// [0, n_cols). Nothing is drawn (and knn_k not used) when n_ctrl_set or the set is empty.
template <class Visit>
void draw_controls(std::span<const std::int32_t> genes, std::span<const std::int64_t> knn_idx,
                   std::uint64_t knn_k, std::uint64_t n_cols, std::uint64_t n_ctrl_set,
                   std::uint64_t seed, Visit&& visit) {
  if (n_ctrl_set == 0 || genes.empty()) return;
  if (knn_k == 0) throw InternalFailure("knn_k is 0: remainder by zero while drawing controls");
  MmixGenerator generator(seed);
  for (std::uint64_t c = 0; c < n_ctrl_set; ++c) {
    for (std::size_t k = 0; k < genes.size(); ++k) {
      const std::int32_t gene = genes[k];
      const std::uint64_t r = generator.next() % knn_k;
      if (gene < 0) fail_signed_index(gene, n_cols);
      std::uint64_t position = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(gene), knn_k, &position) ||
          __builtin_add_overflow(position, r, &position)) {
        throw InternalFailure("neighbour position of gene " + std::to_string(gene) +
                              " overflows for length " + std::to_string(knn_idx.size()));
      }
      if (position >= knn_idx.size()) fail_index(position, knn_idx.size());
      const std::int64_t neighbour = knn_idx[position];
      if (neighbour < 0 || static_cast<std::uint64_t>(neighbour) >= n_cols) {
        fail_signed_index(neighbour, n_cols);
      }
      visit(c, k, neighbour);
    }
  }
}

}  // namespace morva::scoring
