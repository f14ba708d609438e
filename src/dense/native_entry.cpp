// Python entries of the dense kernels of `morva._native`: the Gaussian test matrix, the tall QR,
// the products, the small SVD and the last step of the randomised SVD. Each converts its
// arguments, checks shapes, releases the interpreter lock, builds a pool for the call (the
// common thread-count rule: 0 = decide) and wraps the kernel's buffers as arrays.
#include <cstdint>
#include <string>
#include <utility>

#include "dense/gaussian.hpp"
#include "dense/jacobi_svd.hpp"
#include "dense/products.hpp"
#include "dense/projection_svd.hpp"
#include "dense/tall_qr.hpp"
#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/interpreter_lock.hpp"
#include "native/functions.hpp"

namespace morva::dense {
namespace {

using Matrix = module::ArrayArg<double, 2>;

// A 2-D float64 argument in C order: the kernels read rows as they lie in memory.
std::span<const double> rows_of(const Matrix& matrix, const char* name) {
  // An empty array is accepted whatever its layout, since it has no rows to read; any other array
  // must lie in C order. The message is set on the interpreter before PythonErrorSet is thrown, so
  // the exception itself carries no text.
  if (PyArray_SIZE(matrix.array()) != 0 && !PyArray_IS_C_CONTIGUOUS(matrix.array())) {
    module::set_message(PyExc_TypeError, std::string(name) + " must be a C-contiguous array");
    throw module::PythonErrorSet{};
  }
  // Every kernel reads flat() as row-major elements, which holds only because of the contiguity
  // check above.
  return matrix.flat();
}

// Sets the ValueError message first, like rows_of does for TypeError; [[noreturn]] lets the shape
// checks below call it inside an if with no return after it.
[[noreturn]] void raise_value_error(const std::string& message) {
  module::set_message(PyExc_ValueError, message);
  throw module::PythonErrorSet{};
}

// The element count of an output buffer. A product that overflows, or one above 2^60, throws
// std::bad_alloc before any vector is built, so a huge shape fails as an allocation instead of
// wrapping to a small size. For example, 2^31 rows by 2^30 columns gives 2^61 and throws, while
// 2^20 by 2^20 passes as 2^40.
std::size_t product_or_fail(std::size_t a, std::size_t b) {
  std::size_t size = 0;
  if (__builtin_mul_overflow(a, b, &size) || size > (std::size_t{1} << 60)) {
    throw std::bad_alloc();
  }
  return size;
}

// work(pool) on a pool of `n_threads` workers built for the call, with the lock released; a
// pool that cannot be built is RuntimeError, a failure of the kernel ValueError.
template <class Work>
auto on_pool(std::uint64_t n_threads, Work&& work) {
  using Value = decltype(work(std::declval<threads::Pool&>()).value());
  // The pool is built and the kernel runs inside the released-lock section; a pool that cannot be
  // created returns its failure without calling work. Value is the type held by the kernel's
  // Result, decayed so that the lambda returns a Result of a plain value, which value_or_raise
  // then unwraps or raises.
  auto outcome = module::with_lock_released([&]() -> Result<std::decay_t<Value>> {
    auto pool = threads::Pool::create(n_threads);
    if (!pool) return pool.failure();
    threads::Pool& workers = *pool.value();
    return workers.install([&] { return work(workers); });
  });
  return module::value_or_raise(std::move(outcome));
}

// A null c selects the two-element tuple used by tall_qr; otherwise a triple is built. The arrays
// arrive as PyRef values, and PyTuple_Pack takes its own reference to each item.
PyObject* tuple_of(module::PyRef a, module::PyRef b, module::PyRef c = {}) {
  if (c.get() == nullptr) return module::ok_or_throw(PyTuple_Pack(2, a.get(), b.get()));
  return module::ok_or_throw(PyTuple_Pack(3, a.get(), b.get(), c.get()));
}

// NumPy dimensions are the signed npy_intp; this casts the unsigned sizes for wrap_vector's shape
// lists.
npy_intp extent(std::size_t n) { return static_cast<npy_intp>(n); }

// Parameter names in argument-index order: get(0) to get(2) read the three required values and
// get_or(3, 0) reads n_threads, matching the count of 3 in the signature.
constexpr const char* kGaussianParams[] = {"n_rows", "n_cols", "seed", "n_threads"};
const module::Signature kGaussianSignature{"gaussian_matrix", kGaussianParams, 3};

PyObject* gaussian_matrix_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kGaussianSignature, args, nargs, kwnames);
    const auto n_rows = arguments.get<std::uint64_t>(0);
    const auto n_cols = arguments.get<std::uint64_t>(1);
    const auto seed = arguments.get<std::uint64_t>(2);
    const auto n_threads = arguments.get_or<std::uint64_t>(3, 0);
    // The buffer is allocated while the lock is still held and filled in place by gaussian_matrix,
    // which returns nothing. The work lambda therefore reports Done, and on_pool's value is
    // discarded.
    std::vector<double> out(product_or_fail(n_rows, n_cols));
    on_pool(n_threads, [&](threads::Pool& pool) -> Result<Done> {
      gaussian_matrix(pool, seed, n_rows, n_cols, out);
      return Done{};
    });
    // release() hands the array's reference to the caller as the function's result.
    return module::wrap_vector(std::move(out), {extent(n_rows), extent(n_cols)}).release();
  });
}

constexpr const char* kQrParams[] = {"a", "n_threads"};
const module::Signature kQrSignature{"tall_qr", kQrParams, 1};

PyObject* tall_qr_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kQrSignature, args, nargs, kwnames);
    const auto a = arguments.get<Matrix>(0);
    const auto n_threads = arguments.get_or<std::uint64_t>(1, 0);
    const std::span<const double> values = rows_of(a, "a");
    // Rows and columns come from a's dimensions; any rule relating n and w is left to tall_qr,
    // whose failure on_pool raises.
    const std::size_t n = a.dim(0), w = a.dim(1);
    TallQr factors =
        on_pool(n_threads, [&](threads::Pool& pool) { return tall_qr(pool, values, n, w); });
    return tuple_of(module::wrap_vector(std::move(factors.q), {extent(n), extent(w)}),
                    module::wrap_vector(std::move(factors.r), {extent(w), extent(w)}));
  });
}

constexpr const char* kJacobiParams[] = {"a"};
const module::Signature kJacobiSignature{"jacobi_svd", kJacobiParams, 1};

PyObject* jacobi_svd_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kJacobiSignature, args, nargs, kwnames);
    const auto a = arguments.get<Matrix>(0);
    const std::span<const double> values = rows_of(a, "a");
    const std::size_t m = a.dim(0), n = a.dim(1);
    // There is no pool and no n_threads here: jacobi_svd runs on one thread with the lock
    // released. Its failures (m < n, or a value that is not finite) become Python errors through
    // value_or_raise.
    SmallSvd svd = module::value_or_raise(
        module::with_lock_released([&] { return jacobi_svd(values, m, n); }));
    return tuple_of(module::wrap_vector(std::move(svd.u), {extent(m), extent(n)}),
                    module::wrap_vector(std::move(svd.s), {extent(n)}),
                    module::wrap_vector(std::move(svd.vt), {extent(n), extent(n)}));
  });
}

constexpr const char* kMultiplyParams[] = {"a", "b", "transpose", "n_threads"};
const module::Signature kMultiplySignature{"multiply", kMultiplyParams, 2};

PyObject* multiply_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kMultiplySignature, args, nargs, kwnames);
    const auto a = arguments.get<Matrix>(0);
    const auto b = arguments.get<Matrix>(1);
    const auto transpose = arguments.get_or<bool>(2, false);
    const auto n_threads = arguments.get_or<std::uint64_t>(3, 0);
    const std::span<const double> a_values = rows_of(a, "a");
    const std::span<const double> b_values = rows_of(b, "b");
    // a is n x m and b must be m x k; only the inner dimensions are compared. For a of 1000 x 8
    // and b of 8 x 3, out holds 3000 doubles, returned as 1000 x 3, or as 3 x 1000 with transpose.
    const std::size_t n = a.dim(0), m = a.dim(1), k = b.dim(1);
    if (b.dim(0) != m) {
      raise_value_error("multiply: a has " + std::to_string(m) + " columns but b has " +
                        std::to_string(b.dim(0)) + " rows");
    }
    std::vector<double> out(product_or_fail(n, k));
    on_pool(n_threads, [&](threads::Pool& pool) -> Result<Done> {
      if (transpose) {
        tall_times_small_transposed(pool, a_values, n, m, b_values, k, out);
      } else {
        tall_times_small(pool, a_values, n, m, b_values, k, out);
      }
      return Done{};
    });
    // The shape follows the layout the chosen kernel wrote: k x n for the transposed writer.
    if (transpose) return module::wrap_vector(std::move(out), {extent(k), extent(n)}).release();
    return module::wrap_vector(std::move(out), {extent(n), extent(k)}).release();
  });
}

constexpr const char* kFinishParams[] = {"q", "projected", "k", "n_threads"};
const module::Signature kFinishSignature{"svd_from_projection", kFinishParams, 3};

PyObject* svd_from_projection_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kFinishSignature, args, nargs, kwnames);
    const auto q = arguments.get<Matrix>(0);
    const auto projected = arguments.get<Matrix>(1);
    // k is not checked against w here; svd_from_projection fails for k > w, and on_pool raises
    // that failure.
    const auto k = arguments.get<std::uint64_t>(2);
    const auto n_threads = arguments.get_or<std::uint64_t>(3, 0);
    const std::span<const double> q_values = rows_of(q, "q");
    const std::span<const double> p_values = rows_of(projected, "projected");
    // q is n_rows x w and projected is n_cols x w; the shared width is checked below, and u, s and
    // vt are sized n_rows x k, k and k x n_cols from these values.
    const std::size_t n_rows = q.dim(0), w = q.dim(1), n_cols = projected.dim(0);
    if (projected.dim(1) != w) {
      raise_value_error("svd_from_projection: q has " + std::to_string(w) +
                        " columns but projected has " + std::to_string(projected.dim(1)));
    }
    Triplets t = on_pool(n_threads, [&](threads::Pool& pool) {
      return svd_from_projection(pool, q_values, n_rows, p_values, n_cols, w, k);
    });
    return tuple_of(module::wrap_vector(std::move(t.u), {extent(n_rows), extent(k)}),
                    module::wrap_vector(std::move(t.s), {extent(k)}),
                    module::wrap_vector(std::move(t.vt), {extent(k), extent(n_cols)}));
  });
}

// Each docstring opens with the call, then "--" and a blank line, the form CPython reads as a
// builtin's text signature.
PyMethodDef gaussian_matrix_method = {
    "gaussian_matrix", module::as_method(gaussian_matrix_entry), METH_FASTCALL | METH_KEYWORDS,
    "gaussian_matrix(n_rows, n_cols, seed, n_threads=0)\n--\n\n"
    "Standard normal float64 matrix whose entry (i, j) depends only on (seed, i, j)."};
PyMethodDef tall_qr_method = {
    "tall_qr", module::as_method(tall_qr_entry), METH_FASTCALL | METH_KEYWORDS,
    "tall_qr(a, n_threads=0)\n--\n\n"
    "QR factorisation (q, r) of a tall float64 matrix, the same bits for every thread count."};
PyMethodDef jacobi_svd_method = {
    "jacobi_svd", module::as_method(jacobi_svd_entry), METH_FASTCALL | METH_KEYWORDS,
    "jacobi_svd(a)\n--\n\n"
    "Thin SVD (u, s, vt) of a small float64 matrix with at least as many rows as columns."};
PyMethodDef multiply_method = {"multiply", module::as_method(multiply_entry),
                               METH_FASTCALL | METH_KEYWORDS,
                               "multiply(a, b, transpose=False, n_threads=0)\n--\n\n"
                               "a @ b (or its transpose) with every sum in a fixed order."};
PyMethodDef svd_from_projection_method = {
    "svd_from_projection", module::as_method(svd_from_projection_entry),
    METH_FASTCALL | METH_KEYWORDS,
    "svd_from_projection(q, projected, k, n_threads=0)\n--\n\n"
    "The leading k triplets (u, s, vt) of q @ projected.T, signs fixed."};

// The five methods of this file, in the order dense_methods exposes them.
PyMethodDef* const kMethods[] = {&gaussian_matrix_method, &tall_qr_method, &multiply_method,
                                 &jacobi_svd_method, &svd_from_projection_method};

}  // namespace

// A span over the static table, so it stays valid for the whole program.
std::span<PyMethodDef* const> dense_methods() { return kMethods; }

}  // namespace morva::dense
