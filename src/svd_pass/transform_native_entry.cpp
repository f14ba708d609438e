// Python entries of the reads before a PCA in `morva._native`: `normalised_gene_sums` gives a
// row chunk's per-gene statistics for highly variable genes, `select_entries` splits a row
// chunk into the cells' totals and the selected genes' entries, and `log_normalised`
// transforms those once with the pass's own arithmetic, so that later passes run without
// TF-IDF; `select_log_normalised` does both of the last two (and the cells' sums of squares)
// in one sweep.
#include <string>
#include <vector>

#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/interpreter_lock.hpp"
#include "native/functions.hpp"
#include "svd_pass/log_normalised.hpp"
#include "svd_pass/normalised_gene_sums.hpp"
#include "svd_pass/selected_entries.hpp"

namespace morva::svd_pass {
namespace {

// Sets ValueError as the pending Python exception, then throws PythonErrorSet to unwind out of the
// entry with that error in place.
[[noreturn]] void raise_value_error(const std::string& message) {
  module::set_message(PyExc_ValueError, message);
  throw module::PythonErrorSet{};
}

// The transformed copy of `values` (float32 or float64, one dimension), of the same dtype.
template <class T>
module::PyRef transformed(PyObject* values_object, std::span<const double> depths, double scale) {
  const auto values = module::Converter<module::ArrayArg<T, 1>>::convert(values_object);
  const std::span<const T> in = values.flat();
  // Each value pairs with the depth at the same index, so the lengths must match. With 5 values
  // and 4 depths the error ends in "(5 and 4)".
  if (in.size() != depths.size()) {
    raise_value_error("log_normalised: values and depths differ in length (" +
                      std::to_string(in.size()) + " and " + std::to_string(depths.size()) + ")");
  }
  std::vector<T> out(in.size());
  // The interpreter lock is released only around the arithmetic on plain buffers. Converting the
  // input and wrapping the output touch Python objects, so they run while the lock is held.
  module::with_lock_released([&] { log_normalised(in, depths, scale, std::span<T>(out)); });
  // The vector is moved into a one-dimensional array of length in.size(), with the same element
  // type as the input.
  return module::wrap_vector(std::move(out), {static_cast<npy_intp>(in.size())});
}

constexpr const char* kParams[] = {"values", "depths", "scale"};
// All three parameters are required.
const module::Signature kSignature{"log_normalised", kParams, 3};

PyObject* log_normalised_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    // values stays a raw object so that its dtype can choose the float or double path below;
    // depths are always taken as float64.
    const auto values = arguments.get<module::PyRef>(0);
    const auto depths = arguments.get<module::ArrayArg<double, 1>>(1);
    const auto scale = arguments.get<double>(2);
    // The NumPy C API is set up before the PyArray_Check and PyArray_TYPE calls below use it.
    module::ensure_numpy_api();
    // Only a float32 ndarray takes the float path. Every other object, such as a float64 or
    // integer array or a list, takes the double path and goes through the double converter.
    const bool is_f32 = PyArray_Check(values.get()) &&
                        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(values.get())) == NPY_FLOAT32;
    if (is_f32) return transformed<float>(values.get(), depths.flat(), scale).release();
    return transformed<double>(values.get(), depths.flat(), scale).release();
  });
}

// Splits the CSR lines with select_entries while the lock is released; value_or_raise turns a
// failed split into a Python exception. With 2 lines and 3 kept entries, the result is totals of
// length 2, values and columns of length 3, and offsets of length 3.
template <class T>
PyObject* selected_of(PyObject* values_object, std::span<const std::int32_t> indices,
                      std::span<const std::int32_t> indptr, std::span<const std::int32_t> remap) {
  const auto values = module::Converter<module::ArrayArg<T, 1>>::convert(values_object);
  const std::span<const T> in = values.flat();
  SelectedEntries<T> split = module::value_or_raise(
      module::with_lock_released([&] { return select_entries(in, indices, indptr, remap); }));
  const auto extent = [](std::size_t n) { return static_cast<npy_intp>(n); };
  // The sizes are read before the moves below, because a moved-from vector cannot be relied on to
  // keep its size.
  const npy_intp n_lines = extent(split.totals.size());
  const npy_intp n_kept = extent(split.values.size());
  module::PyRef totals = module::wrap_vector(std::move(split.totals), {n_lines});
  module::PyRef kept = module::wrap_vector(std::move(split.values), {n_kept});
  module::PyRef columns = module::wrap_vector(std::move(split.columns), {n_kept});
  module::PyRef offsets = module::wrap_vector(std::move(split.indptr), {n_lines + 1});
  // PyTuple_Pack adds its own reference to each of the four arrays.
  return module::ok_or_throw(
      PyTuple_Pack(4, totals.get(), kept.get(), columns.get(), offsets.get()));
}

constexpr const char* kSelectParams[] = {"values", "indices", "indptr", "remap"};
// All four parameters are required.
const module::Signature kSelectSignature{"select_entries", kSelectParams, 4};

PyObject* select_entries_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSelectSignature, args, nargs, kwnames);
    const auto values = arguments.get<module::PyRef>(0);
    const auto indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    const auto indptr = arguments.get<module::ArrayArg<std::int32_t, 1>>(2);
    const auto remap = arguments.get<module::ArrayArg<std::int32_t, 1>>(3);
    // Uses the same dtype dispatch as log_normalised_entry: a float32 ndarray goes to float,
    // anything else to double.
    const bool is_f32 = PyArray_Check(values.get()) &&
                        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(values.get())) == NPY_FLOAT32;
    if (is_f32) {
      return selected_of<float>(values.get(), indices.flat(), indptr.flat(), remap.flat());
    }
    return selected_of<double>(values.get(), indices.flat(), indptr.flat(), remap.flat());
  });
}

// Does what selected_of does, but through select_log_normalised, which also transforms the kept
// values and sums their squares per line. The result is a fifth array with one entry per line.
template <class T>
PyObject* log_normalised_of(PyObject* values_object, std::span<const std::int32_t> indices,
                            std::span<const std::int32_t> indptr,
                            std::span<const std::int32_t> remap, double scale) {
  const auto values = module::Converter<module::ArrayArg<T, 1>>::convert(values_object);
  const std::span<const T> in = values.flat();
  LogNormalisedEntries<T> split = module::value_or_raise(module::with_lock_released(
      [&] { return select_log_normalised(in, indices, indptr, remap, scale); }));
  // kept refers into split, so the moves below empty split.kept directly and copy nothing.
  SelectedEntries<T>& kept = split.kept;
  const auto extent = [](std::size_t n) { return static_cast<npy_intp>(n); };
  const npy_intp n_lines = extent(kept.totals.size());
  const npy_intp n_kept = extent(kept.values.size());
  module::PyRef totals = module::wrap_vector(std::move(kept.totals), {n_lines});
  module::PyRef kept_values = module::wrap_vector(std::move(kept.values), {n_kept});
  module::PyRef columns = module::wrap_vector(std::move(kept.columns), {n_kept});
  module::PyRef offsets = module::wrap_vector(std::move(kept.indptr), {n_lines + 1});
  // squares has one entry per line, the same length as totals.
  module::PyRef squares = module::wrap_vector(std::move(split.squares), {n_lines});
  return module::ok_or_throw(PyTuple_Pack(5, totals.get(), kept_values.get(), columns.get(),
                                          offsets.get(), squares.get()));
}

constexpr const char* kLogNormalisedParams[] = {"values", "indices", "indptr", "remap", "scale"};
const module::Signature kLogNormalisedSignature{"select_log_normalised", kLogNormalisedParams, 5};

PyObject* select_log_normalised_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kLogNormalisedSignature, args, nargs, kwnames);
    const auto values = arguments.get<module::PyRef>(0);
    const auto indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    const auto indptr = arguments.get<module::ArrayArg<std::int32_t, 1>>(2);
    const auto remap = arguments.get<module::ArrayArg<std::int32_t, 1>>(3);
    const auto scale = arguments.get<double>(4);
    module::ensure_numpy_api();
    const bool is_f32 = PyArray_Check(values.get()) &&
                        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(values.get())) == NPY_FLOAT32;
    if (is_f32) {
      return log_normalised_of<float>(values.get(), indices.flat(), indptr.flat(), remap.flat(),
                                      scale);
    }
    return log_normalised_of<double>(values.get(), indices.flat(), indptr.flat(), remap.flat(),
                                     scale);
  });
}

// Gives the per-line totals, plus sums and squares indexed by column. The lengths of the last two
// come from n_cols, not from the data, so every column below n_cols appears even when no entry
// uses it.
template <class T>
PyObject* gene_sums_of(PyObject* values_object, std::span<const std::int32_t> indices,
                       std::span<const std::int32_t> indptr, std::size_t n_cols) {
  const auto values = module::Converter<module::ArrayArg<T, 1>>::convert(values_object);
  const std::span<const T> in = values.flat();
  NormalisedGeneSums sums = module::value_or_raise(module::with_lock_released(
      [&] { return normalised_gene_sums(in, indices, indptr, n_cols); }));
  const auto n_lines = static_cast<npy_intp>(sums.totals.size());
  const auto n = static_cast<npy_intp>(n_cols);
  module::PyRef totals = module::wrap_vector(std::move(sums.totals), {n_lines});
  module::PyRef gene_sums = module::wrap_vector(std::move(sums.sums), {n});
  module::PyRef squares = module::wrap_vector(std::move(sums.squares), {n});
  return module::ok_or_throw(PyTuple_Pack(3, totals.get(), gene_sums.get(), squares.get()));
}

constexpr const char* kGeneSumsParams[] = {"values", "indices", "indptr", "n_cols"};
const module::Signature kGeneSumsSignature{"normalised_gene_sums", kGeneSumsParams, 4};

PyObject* normalised_gene_sums_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kGeneSumsSignature, args, nargs, kwnames);
    const auto values = arguments.get<module::PyRef>(0);
    const auto indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    const auto indptr = arguments.get<module::ArrayArg<std::int32_t, 1>>(2);
    const auto n_cols = arguments.get<std::uint64_t>(3);
    // Column indices are int32, so they reach at most 2^31 - 1, and n_cols up to 2^31 covers them.
    // For example, 2^31 is accepted and 2^31 + 1 raises.
    if (n_cols > (std::uint64_t{1} << 31))
      raise_value_error("normalised_gene_sums: n_cols too large");
    const bool is_f32 = PyArray_Check(values.get()) &&
                        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(values.get())) == NPY_FLOAT32;
    if (is_f32) return gene_sums_of<float>(values.get(), indices.flat(), indptr.flat(), n_cols);
    return gene_sums_of<double>(values.get(), indices.flat(), indptr.flat(), n_cols);
  });
}

// In each docstring, the "--" line after the signature lets Python read that first line as the
// function's text signature.
PyMethodDef normalised_gene_sums_method = {
    "normalised_gene_sums", module::as_method(normalised_gene_sums_entry),
    METH_FASTCALL | METH_KEYWORDS,
    "normalised_gene_sums(values, indices, indptr, n_cols)\n--\n\n"
    "(totals, sums, squares) of CSR lines: each line's values added in stored order, and per "
    "column the sums of u = value / total (a total of 0 counts 1) and of u * u in stored order."};

PyMethodDef select_entries_method = {
    "select_entries", module::as_method(select_entries_entry), METH_FASTCALL | METH_KEYWORDS,
    "select_entries(values, indices, indptr, remap)\n--\n\n"
    "(totals, kept values, kept columns, kept indptr) of CSR lines: each line's values added "
    "in stored order, and the entries whose remap[column] >= 0, renumbered."};

PyMethodDef select_log_normalised_method = {
    "select_log_normalised", module::as_method(select_log_normalised_entry),
    METH_FASTCALL | METH_KEYWORDS,
    "select_log_normalised(values, indices, indptr, remap, scale)\n--\n\n"
    "(totals, kept values, kept columns, kept indptr, squares): select_entries, the kept values "
    "then log_normalised with their line's total as depth, and per line the sum of the float64 "
    "squares of its transformed values in stored order."};

PyMethodDef log_normalised_method = {
    "log_normalised", module::as_method(log_normalised_entry), METH_FASTCALL | METH_KEYWORDS,
    "log_normalised(values, depths, scale)\n--\n\n"
    "log1p(values / max(depths, 1) * scale) entry by entry, float32 or float64, with the bits "
    "of a pass's TF-IDF transform with weights 1."};

// Lists the four functions this file exports.
PyMethodDef* const kMethods[] = {&normalised_gene_sums_method, &select_entries_method,
                                 &select_log_normalised_method, &log_normalised_method};

}  // namespace

// Returns a span over the static table, so its pointers stay valid for the life of the program.
std::span<PyMethodDef* const> transform_methods() { return kMethods; }

}  // namespace morva::svd_pass
