// Control-gene sampling: the MMIX linear congruential generator, the set normaliser (size times
// median weight) and the draws of one gene set. Pure C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// One drawn control gene of a gene set: control set `control` takes `gene` with `weight`.
struct Draw {
  std::uint32_t control;
  std::int64_t gene;
  double weight;
};

// Median of `weights` (a copy is sorted ascending; equal values keep their order): the middle
// value for an odd count, else the mean of the two middle ones as (lo + hi) * 0.5. A NaN among
// two or more weights throws InternalFailure (a comparison without an order), as does an empty
// list. `set` only names the set in the message.
double median_weight(std::span<const double> weights, std::size_t set);

// The set normaliser: size (as float64) times the median weight.
double set_norm(std::span<const double> weights, std::size_t set);

// The draws of one gene set with the generator restarted at `seed`: for c = 0 .. n_ctrl_set - 1,
// and within it for each gene of the set in order, the gene's neighbour number
// (next() mod knn_k) from `knn_idx` (row-major, knn_k neighbours per gene). Appends the
// (c, neighbour, weight) triples to `draws` in that order. Throws InternalFailure for knn_k = 0,
// a neighbour position outside `knn_idx` or a neighbour that is not in [0, n_cols).
void draw_controls(std::span<const std::int32_t> genes, std::span<const double> weights,
                   std::span<const std::int64_t> knn_idx, std::uint64_t knn_k,
                   std::uint64_t n_cols, std::uint64_t n_ctrl_set, std::uint64_t seed,
                   std::vector<Draw>& draws);

}  // namespace morva::scoring
