#include "dense/jacobi_svd.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "dense/simd.hpp"

namespace morva::dense {
namespace {

struct Gram {
  double xx, yy, xy;
};

// The three inner products of two columns, each summed in four interleaved lanes (element i in
// lane i mod 4) combined as (0 + 1) + (2 + 3), then the tail in order.
MORVA_DENSE_CLONES Gram gram(const double* x, const double* y, std::size_t m) {
  double xx[4] = {0.0, 0.0, 0.0, 0.0}, yy[4] = {0.0, 0.0, 0.0, 0.0}, xy[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      xx[l] = xx[l] + x[i + l] * x[i + l];
      yy[l] = yy[l] + y[i + l] * y[i + l];
      xy[l] = xy[l] + x[i + l] * y[i + l];
    }
  }
  Gram g{(xx[0] + xx[1]) + (xx[2] + xx[3]), (yy[0] + yy[1]) + (yy[2] + yy[3]),
         (xy[0] + xy[1]) + (xy[2] + xy[3])};
  for (; i < m; ++i) {
    g.xx = g.xx + x[i] * x[i];
    g.yy = g.yy + y[i] * y[i];
    g.xy = g.xy + x[i] * y[i];
  }
  return g;
}

double dot(const double* x, const double* y, std::size_t m) { return gram(x, y, m).xy; }

// The Euclidean norm, the column scaled by a power of two first (exact) so that the squares of
// tiny or huge entries neither underflow nor overflow.
double column_norm(const double* x, std::size_t m, std::vector<double>& scaled) {
  double largest = 0.0;
  for (std::size_t i = 0; i < m; ++i) largest = std::max(largest, std::fabs(x[i]));
  if (largest == 0.0) return 0.0;
  int exponent = 0;
  std::frexp(largest, &exponent);
  exponent = std::max(exponent, -1020);
  const double scale = std::ldexp(1.0, -exponent);
  scaled.resize(m);
  for (std::size_t i = 0; i < m; ++i) scaled[i] = x[i] * scale;
  return std::sqrt(dot(scaled.data(), scaled.data(), m)) * std::ldexp(1.0, exponent);
}

// Two rounds of modified Gram-Schmidt over the n columns of v (column-major, length n each), in
// the given order: the accumulated rotations drift from orthogonality by about one rounding per
// rotation, which this removes while moving each column by no more than that drift.
void reorthogonalise(std::vector<double>& v, std::size_t n, const std::vector<std::size_t>& order) {
  for (int round = 0; round < 2; ++round) {
    for (std::size_t a = 0; a < n; ++a) {
      double* const x = v.data() + order[a] * n;
      for (std::size_t b = 0; b < a; ++b) {
        const double* const y = v.data() + order[b] * n;
        const double projection = dot(y, x, n);
        for (std::size_t i = 0; i < n; ++i) x[i] = x[i] - projection * y[i];
      }
      const double norm = std::sqrt(dot(x, x, n));
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] / norm;
    }
  }
}

// (x, y) := (c x - s y, s x + c y).
MORVA_DENSE_CLONES void rotate(double* x, double* y, std::size_t m, double c, double s) {
  for (std::size_t i = 0; i < m; ++i) {
    const double xi = x[i], yi = y[i];
    x[i] = c * xi - s * yi;
    y[i] = s * xi + c * yi;
  }
}

// The rotation that makes columns with Gram entries (alpha, beta, gamma) orthogonal: t is the
// smaller root of t^2 + 2 zeta t - 1 = 0 with zeta = (beta - alpha) / (2 gamma).
void rotation(double alpha, double beta, double gamma, double& c, double& s) {
  const double zeta = (beta - alpha) / (2.0 * gamma);
  const double size = std::fabs(zeta);
  // Beyond 2^60, 1 + zeta^2 rounds to zeta^2 and t = 1 / (2 zeta) to full precision.
  const double t_size = size > 0x1p60 ? 0.5 / size : 1.0 / (size + std::sqrt(1.0 + size * size));
  const double t = zeta >= 0.0 ? t_size : -t_size;
  c = 1.0 / std::sqrt(1.0 + t * t);
  s = c * t;
}

// Fills the columns listed in `empty` (column-major, length m each) with unit vectors
// orthogonal to every column in `full` and to each other: the first standard basis vector that
// keeps more than half its length after two rounds of Gram-Schmidt.
void complete_basis(std::vector<double>& columns, std::size_t m, std::vector<std::size_t> full,
                    const std::vector<std::size_t>& empty) {
  std::vector<double> x(m);
  std::size_t candidate = 0;
  for (const std::size_t target : empty) {
    for (;; ++candidate) {
      check(candidate < m, "jacobi_svd: no unit vector completes the basis");
      std::fill(x.begin(), x.end(), 0.0);
      x[candidate] = 1.0;
      for (int round = 0; round < 2; ++round) {
        for (const std::size_t j : full) {
          const double* const u = columns.data() + j * m;
          const double projection = dot(u, x.data(), m);
          for (std::size_t i = 0; i < m; ++i) x[i] = x[i] - projection * u[i];
        }
      }
      const double norm = std::sqrt(dot(x.data(), x.data(), m));
      if (norm > 0.5) {
        double* const u = columns.data() + target * m;
        for (std::size_t i = 0; i < m; ++i) u[i] = x[i] / norm;
        full.push_back(target);
        ++candidate;
        break;
      }
    }
  }
}

}  // namespace

Result<SmallSvd> jacobi_svd(std::span<const double> a, std::size_t m, std::size_t n) {
  check(a.size() == m * n, "jacobi_svd: matrix size does not match its shape");
  if (m < n) {
    return Failure::invalid_input("jacobi_svd needs at least as many rows as columns, got " +
                                  std::to_string(m) + " x " + std::to_string(n));
  }
  double largest = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a[i])) {
      return Failure::invalid_input(
          "jacobi_svd: the matrix holds a value that is not finite, at row " +
          std::to_string(i / n) + ", column " + std::to_string(i % n));
    }
    largest = std::max(largest, std::fabs(a[i]));
  }
  // Scaled by a power of two (exact) so that the largest entry lies in [0.5, 1): the sums of
  // squares can then neither overflow nor lose the small columns.
  int exponent = 0;
  if (largest > 0.0) std::frexp(largest, &exponent);
  exponent = std::max(exponent, -1020);
  const double scale = std::ldexp(1.0, -exponent);

  // g: the columns of a, column-major; v: the accumulated rotations, column-major.
  std::vector<double> g(m * n), v(n * n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) g[j * m + i] = a[i * n + j] * scale;
  }
  for (std::size_t j = 0; j < n; ++j) v[j * n + j] = 1.0;

  const double tolerance = std::sqrt(static_cast<double>(m)) * 0x1p-52;
  SmallSvd result;
  for (bool rotated = n > 1; rotated && result.sweeps < kMaxSweeps; ++result.sweeps) {
    rotated = false;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        double* const x = g.data() + p * m;
        double* const y = g.data() + q * m;
        const Gram entries = gram(x, y, m);
        if (!(std::fabs(entries.xy) > tolerance * std::sqrt(entries.xx) * std::sqrt(entries.yy))) {
          continue;
        }
        double c = 0.0, s = 0.0;
        rotation(entries.xx, entries.yy, entries.xy, c, s);
        rotate(x, y, m, c, s);
        rotate(v.data() + p * n, v.data() + q * n, n, c, s);
        rotated = true;
      }
    }
  }

  std::vector<double> norms(n), scaled;
  for (std::size_t j = 0; j < n; ++j) norms[j] = column_norm(g.data() + j * m, m, scaled);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return norms[i] > norms[j]; });

  // Left vectors, column-major in sorted order; negligible columns completed afterwards.
  constexpr double kNegligible = 0x1p-900;
  std::vector<double> u_columns(m * n);
  std::vector<std::size_t> full, empty;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t from = order[j];
    const double norm = norms[from];
    if (norm <= kNegligible) {
      empty.push_back(j);
      continue;
    }
    for (std::size_t i = 0; i < m; ++i) u_columns[j * m + i] = g[from * m + i] / norm;
    full.push_back(j);
  }
  complete_basis(u_columns, m, full, empty);
  reorthogonalise(v, n, order);

  const double unscale = std::ldexp(1.0, exponent);
  result.s.resize(n);
  result.u.resize(m * n);
  result.vt.resize(n * n);
  for (std::size_t j = 0; j < n; ++j) {
    result.s[j] = norms[order[j]] * unscale;
    std::copy_n(v.data() + order[j] * n, n, result.vt.data() + j * n);
    for (std::size_t i = 0; i < m; ++i) result.u[i * n + j] = u_columns[j * m + i];
  }
  return result;
}

}  // namespace morva::dense
