// The control weight matrix B and the query weight lists, as CSR over genes. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scoring/sampling.hpp"

namespace morva::scoring {

// A gene-indexed CSR matrix that we own: n_genes + 1 row pointers, a column and a weight per
// entry.
struct OwnedCsr {
  std::vector<std::int32_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<double> data;
};

// B: for each set s in order and each draw (c, gene, weight) of draws[s] in order, the entry
// (s * n_ctrl_set + c, weight) in row `gene`; each row then sorted by column with a stable sort,
// so that entries of one column keep their draw order and stay separate. Every drawn gene must
// be below n_genes and every column and the entry count must fit int32 (validated before).
OwnedCsr control_matrix(std::span<const std::vector<Draw>> draws, std::uint64_t n_ctrl_set,
                        std::uint64_t n_genes);

// The query weight lists: for each set s in order and each position j of it in order, the entry
// (s, weights_flat[j]) in row gene_sets_flat[j]. Offsets and genes were validated before.
OwnedCsr query_lists(std::span<const std::int32_t> gene_sets_flat,
                     std::span<const std::int32_t> gene_sets_offsets,
                     std::span<const double> weights_flat, std::uint64_t n_genes);

// True when every weight converts to float32 and back unchanged (a NaN does not).
bool exact_in_float32(std::span<const double> weights);

}  // namespace morva::scoring
