// Building B and the query lists with a counting sort over genes.
#include "scoring/control_matrix.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "module/errors.hpp"
#include "scoring/checked.hpp"

namespace morva::scoring {
namespace {

// A CSR whose row pointers are the running counts of `counts` (n_genes of them), with room for
// every entry; `next` gets each row's first free position.
OwnedCsr csr_with_counts(const std::vector<std::size_t>& counts, std::vector<std::size_t>& next) {
  OwnedCsr m;
  m.indptr.assign(counts.size() + 1, 0);
  next.assign(counts.size(), 0);
  std::size_t total = 0;
  for (std::size_t g = 0; g < counts.size(); ++g) {
    next[g] = total;
    total += counts[g];
    m.indptr[g + 1] = static_cast<std::int32_t>(total);
  }
  m.indices.resize(total);
  m.data.resize(total);
  return m;
}

std::size_t gene_row(std::int64_t gene, std::size_t n_genes) {
  if (gene < 0 || static_cast<std::uint64_t>(gene) >= n_genes) fail_signed_index(gene, n_genes);
  return static_cast<std::size_t>(gene);
}

}  // namespace

OwnedCsr control_matrix(std::span<const std::vector<Draw>> draws, std::uint64_t n_ctrl_set,
                        std::uint64_t n_genes) {
  std::vector<std::size_t> counts(n_genes, 0);
  for (const auto& set_draws : draws) {
    for (const Draw& draw : set_draws) ++counts[gene_row(draw.gene, n_genes)];
  }
  std::vector<std::size_t> next;
  OwnedCsr b = csr_with_counts(counts, next);
  for (std::size_t s = 0; s < draws.size(); ++s) {
    for (const Draw& draw : draws[s]) {
      const std::size_t at = next[static_cast<std::size_t>(draw.gene)]++;
      b.indices[at] = static_cast<std::int32_t>(s * n_ctrl_set + draw.control);
      b.data[at] = draw.weight;
    }
  }
  // Draws come set by set and, within a set, control by control, so each row is usually sorted
  // already; the stable sort only runs where it is not.
  for (std::size_t g = 0; g < n_genes; ++g) {
    const auto begin = static_cast<std::size_t>(b.indptr[g]);
    const auto end = static_cast<std::size_t>(b.indptr[g + 1]);
    const auto first = b.indices.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = b.indices.begin() + static_cast<std::ptrdiff_t>(end);
    if (std::is_sorted(first, last)) continue;
    std::vector<std::pair<std::int32_t, double>> row;
    for (std::size_t t = begin; t < end; ++t) row.emplace_back(b.indices[t], b.data[t]);
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t t = begin; t < end; ++t) {
      b.indices[t] = row[t - begin].first;
      b.data[t] = row[t - begin].second;
    }
  }
  return b;
}

OwnedCsr query_lists(std::span<const std::int32_t> gene_sets_flat,
                     std::span<const std::int32_t> gene_sets_offsets,
                     std::span<const double> weights_flat, std::uint64_t n_genes) {
  const std::size_t n_sets = gene_sets_offsets.empty() ? 0 : gene_sets_offsets.size() - 1;
  auto positions = [&](std::size_t s) {
    return EntryRange{static_cast<std::size_t>(gene_sets_offsets[s]),
                      static_cast<std::size_t>(gene_sets_offsets[s + 1])};
  };
  std::vector<std::size_t> counts(n_genes, 0);
  for (std::size_t s = 0; s < n_sets; ++s) {
    const EntryRange set = positions(s);
    for (std::size_t j = set.begin; j < set.end; ++j) {
      ++counts[gene_row(checked_at(gene_sets_flat, j), n_genes)];
    }
  }
  std::vector<std::size_t> next;
  OwnedCsr q = csr_with_counts(counts, next);
  for (std::size_t s = 0; s < n_sets; ++s) {
    const EntryRange set = positions(s);
    for (std::size_t j = set.begin; j < set.end; ++j) {
      const std::size_t at = next[static_cast<std::size_t>(gene_sets_flat[j])]++;
      q.indices[at] = static_cast<std::int32_t>(s);
      q.data[at] = checked_at(weights_flat, j);
    }
  }
  return q;
}

bool exact_in_float32(std::span<const double> weights) {
  for (const double w : weights) {
    if (std::isinf(w)) continue;  // infinities survive the round trip
    // The range test keeps the conversion defined; a NaN fails it too.
    if (!(std::fabs(w) <= static_cast<double>(FLT_MAX))) return false;
    if (static_cast<double>(static_cast<float>(w)) != w) return false;
  }
  return true;
}

}  // namespace morva::scoring
