// The QR factorisation of a tall, thin matrix with an explicit Q, as a tree: the rows are cut
// into leaf blocks whose bounds depend only on the matrix's shape, each leaf is factored by
// Householder reflections (in parallel), the leaves' R factors are stacked and factored the
// same way, and each leaf's reflectors are then applied to its block of the stacked Q. Which
// thread factors a leaf changes nothing, so Q and R have the same bits for every thread count.
// Pure C++.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "threads/pool.hpp"

namespace morva::dense {

// Rows of a leaf block: at least this many, and at least twice the width, so that stacking the
// leaves' R factors at least halves the rows at every level of the tree. 512 rows of 74 doubles
// (the default subspace of a 64-component PCA) stay in a core's L2 cache.
inline constexpr std::size_t kLeafRows = 512;

// The leaf blocks of a matrix of n rows and width w: [bounds[i], bounds[i + 1]). Blocks of
// max(kLeafRows, 2 w) rows, the last one taking the remainder (so it has up to twice as many);
// one block when n is below twice the leaf size.
std::vector<std::size_t> leaf_bounds(std::size_t n, std::size_t w);

struct TallQr {
  std::vector<double> q;  // n x w, row-major, orthonormal columns
  std::vector<double> r;  // w x w, row-major, upper triangular
};

// A (n x w, row-major, n >= w) = Q R. Fails (invalid input) when n < w or when A holds a value
// that is not finite, naming the first such entry in row-major order.
Result<TallQr> tall_qr(threads::Pool& pool, std::span<const double> a, std::size_t n,
                       std::size_t w);

}  // namespace morva::dense
