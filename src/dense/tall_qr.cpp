/*
 * Computes a QR factorisation of a tall matrix with a tree of Householder factorisations. tall_qr
 * checks the shape and that every entry is finite. factor_tree then splits the rows with
 * leaf_bounds and factors each leaf in parallel inside q. It factors the stacked w x w R factors
 * by recursion, and turns each leaf's reflectors into its rows of Q.
 */
#include "dense/tall_qr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "dense/householder.hpp"

namespace morva::dense {
namespace {

// A leaf factored whole: Q = H_0 ... H_{w-1} [I; 0].
void factor_single(const double* a, std::size_t n, std::size_t w, double* q, double* r) {
  // v is factored in place, and R is then read from its upper triangle with zeros written below
  // the diagonal.
  std::vector<double> v(a, a + n * w), tau(w), work(w);
  householder_factor(v.data(), n, w, tau.data(), work.data());
  for (std::size_t i = 0; i < w; ++i) {
    for (std::size_t k = 0; k < w; ++k) r[i * w + k] = k >= i ? v[i * w + k] : 0.0;
  }
  std::fill(q, q + n * w, 0.0);
  // q starts as [I; 0], the first w columns of the identity, which the reflectors turn into the
  // explicit Q.
  for (std::size_t i = 0; i < w; ++i) q[i * w + i] = 1.0;
  apply_reflectors(v.data(), n, w, tau.data(), q, w, work.data());
}

// The tree over the leaves of leaf_bounds; recursion on the stacked R factors.
void factor_tree(threads::Pool& pool, const double* a, std::size_t n, std::size_t w, double* q,
                 double* r) {
  const std::vector<std::size_t> bounds = leaf_bounds(n, w);
  const std::size_t leaves = bounds.size() - 1;
  // The recursion ends here: each leaf of a multi-leaf tree has at least 2w rows, so the stacked
  // matrix (leaves*w rows) has at most half the rows. For example, n = 1300 and w = 10 give two
  // leaves and a 20-row stacked matrix, which is a single leaf.
  if (leaves == 1) {
    factor_single(a, n, w, q, r);
    return;
  }
  // Each leaf's reflectors are kept in its own rows of q until its block of Q replaces them.
  std::vector<double> stacked(leaves * w * w), taus(leaves * w);
  pool.for_ranges(0, leaves, 1, [&](std::size_t first, std::size_t end) {
    std::vector<double> work(w);
    for (std::size_t leaf = first; leaf < end; ++leaf) {
      const std::size_t lo = bounds[leaf], rows = bounds[leaf + 1] - lo;
      double* const block = q + lo * w;
      std::memcpy(block, a + lo * w, rows * w * sizeof(double));
      householder_factor(block, rows, w, taus.data() + leaf * w, work.data());
      double* const r_leaf = stacked.data() + leaf * w * w;
      for (std::size_t i = 0; i < w; ++i) {
        for (std::size_t k = 0; k < w; ++k) r_leaf[i * w + k] = k >= i ? block[i * w + k] : 0.0;
      }
    }
  });
  std::vector<double> stacked_q(leaves * w * w);
  // The R of the stacked factors is the R of the whole matrix, so it goes straight into r.
  factor_tree(pool, stacked.data(), leaves * w, w, stacked_q.data(), r);
  pool.for_ranges(0, leaves, 1, [&](std::size_t first, std::size_t end) {
    std::vector<double> c, work(w);
    for (std::size_t leaf = first; leaf < end; ++leaf) {
      const std::size_t lo = bounds[leaf], rows = bounds[leaf + 1] - lo;
      // c is the leaf's w x w block of the stacked Q with zeros for its remaining rows; applying
      // the leaf's reflectors to it gives the leaf's rows of Q.
      c.assign(rows * w, 0.0);
      std::memcpy(c.data(), stacked_q.data() + leaf * w * w, w * w * sizeof(double));
      double* const block = q + lo * w;
      apply_reflectors(block, rows, w, taus.data() + leaf * w, c.data(), w, work.data());
      // The reflectors in block are overwritten only after they have been applied.
      std::memcpy(block, c.data(), rows * w * sizeof(double));
    }
  });
}

// The first entry (row-major) that is not finite, checked in parallel by row blocks.
std::optional<std::size_t> first_not_finite(threads::Pool& pool, std::span<const double> a) {
  constexpr std::size_t kBlock = 1 << 16;
  // Chunks of 65536 entries, the last one partial; an empty matrix gives no chunks.
  const std::size_t blocks = (a.size() + kBlock - 1) / kBlock;
  const auto block = pool.find_first(0, blocks, [&](std::size_t b) {
    const std::size_t end = std::min(a.size(), (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      if (!std::isfinite(a[i])) return true;
    }
    return false;
  });
  if (!block) return std::nullopt;
  // The predicate found a non-finite entry in this chunk, so the scan stops inside it.
  std::size_t i = *block * kBlock;
  while (std::isfinite(a[i])) ++i;
  return i;
}

}  // namespace

std::vector<std::size_t> leaf_bounds(std::size_t n, std::size_t w) {
  const std::size_t size = std::max(kLeafRows, 2 * w);
  // For example, n = 1300 and w = 10 give size 512 and two leaves, {0, 512, 1300}; the last leaf
  // has 788 rows. Any n below 2*size gives one leaf.
  const std::size_t leaves = std::max<std::size_t>(1, n / size);
  std::vector<std::size_t> bounds(leaves + 1);
  for (std::size_t i = 0; i < leaves; ++i) bounds[i] = i * size;
  bounds[leaves] = n;
  return bounds;
}

Result<TallQr> tall_qr(threads::Pool& pool, std::span<const double> a, std::size_t n,
                       std::size_t w) {
  // A size mismatch is a caller's error and is checked; n < w is a user input failure and is
  // returned.
  check(a.size() == n * w, "tall_qr: matrix size does not match its shape");
  if (n < w) {
    return Failure::invalid_input("tall_qr needs at least as many rows as columns, got " +
                                  std::to_string(n) + " x " + std::to_string(w));
  }
  // The flat index is split into row and column. For example, index 70000 with w = 3 names row
  // 23333, column 1.
  if (const auto bad = first_not_finite(pool, a)) {
    return Failure::invalid_input("tall_qr: the matrix holds a value that is not finite, at row " +
                                  std::to_string(*bad / w) + ", column " +
                                  std::to_string(*bad % w));
  }
  TallQr result{std::vector<double>(n * w), std::vector<double>(w * w)};
  // With no columns both outputs are empty and nothing is factored.
  if (w == 0) return result;
  factor_tree(pool, a.data(), n, w, result.q.data(), result.r.data());
  return result;
}

}  // namespace morva::dense
