// The control weight matrix B and the query weight lists, as CSR over genes. Pure C++.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "scoring/checked.hpp"

namespace morva::scoring {

// A gene-indexed CSR matrix that we own: one row per gene, a column and a weight per entry.
template <class Weight>
struct GeneCsr {
  std::vector<std::int32_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<Weight> data;

  CsrView<Weight> view() const { return {data, indices, indptr}; }
};

// Adds one entry of row `gene` to `counts` (one count per gene), checking the gene.
inline void count_entry(std::vector<std::size_t>& counts, std::int64_t gene) {
  if (gene < 0 || static_cast<std::uint64_t>(gene) >= counts.size()) {
    fail_signed_index(gene, counts.size());
  }
  ++counts[static_cast<std::size_t>(gene)];
}

// Builds a GeneCsr by a counting sort over genes: from the entries' counts per gene, place the
// entries in the order they were counted, then finish(), which sorts each row by column with a
// stable sort so that entries of one column keep their order and stay separate. Entries arrive in
// the order of the sets and, within a set, control by control, so rows are usually sorted
// already; the sort only runs where they are not. The caller keeps columns and the entry count
// within int32.
template <class Weight>
class GeneCsrBuilder {
 public:
  // counts[g]: the entries row g will receive (see count_entry).
  explicit GeneCsrBuilder(std::vector<std::size_t> counts) : next_(std::move(counts)) {
    matrix_.indptr.assign(next_.size() + 1, 0);
    std::size_t total = 0;
    for (std::size_t g = 0; g < next_.size(); ++g) {
      const std::size_t count = next_[g];
      next_[g] = total;  // from here on: the next free position of row g
      total += count;
      matrix_.indptr[g + 1] = static_cast<std::int32_t>(total);
    }
    matrix_.indices.resize(total);
    matrix_.data.resize(total);
  }

  void place(std::int64_t gene, std::int32_t column, Weight weight) {
    const std::size_t g = row(gene);
    const std::size_t at = next_[g]++;
    if (at >= static_cast<std::size_t>(matrix_.indptr[g + 1])) {
      fail_index(at, static_cast<std::size_t>(matrix_.indptr[g + 1]));  // placed more than counted
    }
    matrix_.indices[at] = column;
    matrix_.data[at] = weight;
  }

  GeneCsr<Weight> finish() {
    std::vector<std::pair<std::int32_t, Weight>> scratch;
    for (std::size_t g = 0; g + 1 < matrix_.indptr.size(); ++g) {
      const auto begin = static_cast<std::size_t>(matrix_.indptr[g]);
      const auto end = static_cast<std::size_t>(matrix_.indptr[g + 1]);
      const auto columns = matrix_.indices.begin();
      if (std::is_sorted(columns + begin, columns + end)) continue;
      scratch.clear();
      for (std::size_t t = begin; t < end; ++t) {
        scratch.emplace_back(matrix_.indices[t], matrix_.data[t]);
      }
      std::stable_sort(scratch.begin(), scratch.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (std::size_t t = begin; t < end; ++t) {
        matrix_.indices[t] = scratch[t - begin].first;
        matrix_.data[t] = scratch[t - begin].second;
      }
    }
    return std::move(matrix_);
  }

 private:
  std::size_t row(std::int64_t gene) const {
    if (gene < 0 || static_cast<std::uint64_t>(gene) >= next_.size()) {
      fail_signed_index(gene, next_.size());
    }
    return static_cast<std::size_t>(gene);
  }

  std::vector<std::size_t> next_;
  GeneCsr<Weight> matrix_;
};

// True when every weight converts to float32 and back unchanged (a NaN does not).
bool exact_in_float32(std::span<const double> weights);

}  // namespace morva::scoring
