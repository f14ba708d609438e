/*
 * Turns the parameters shared by the pass entries into a PassInput and runs it:
 * read_pass_arguments converts them by position, fill_pass_input makes a C-order view of dense
 * plus owned copies of the other arrays, and run_pass calls pass_impl with run_unlocked as its
 * lock runner and returns the output as a new array. An entry calls them in that order and keeps
 * its DenseInput alive until run_pass returns.
 */
#include "svd_pass/pass_arguments_entry.hpp"

#include <utility>

#include "module/interpreter_lock.hpp"
#include "module/released.hpp"

namespace morva::svd_pass {

// Each get advances i, so the order here must match the entry's name list from `first` on; for
// svd_pass first is 2, which makes mode index 2 and layout index 14. The get_or defaults match the
// ones the svd_pass docstring shows.
PassArguments read_pass_arguments(const module::Arguments& arguments, std::size_t first) {
  using Int32Array = module::ArrayArg<std::int32_t, 1>;
  std::size_t i = first;
  auto mode = arguments.get<std::string>(i++);
  auto dense = arguments.get<module::ArrayArg<double, 2>>(i++);
  auto col_remap = arguments.get<Int32Array>(i++);
  const auto n_selected = arguments.get<std::uint64_t>(i++);
  auto row_map = arguments.get_or<std::optional<Int32Array>>(i++, std::nullopt);
  const auto n_out_rows = arguments.get_or<std::optional<std::uint64_t>>(i++, std::nullopt);
  auto cell_depth = arguments.get_or<std::optional<module::ArrayArg<double, 1>>>(i++, std::nullopt);
  auto idf = arguments.get_or<std::optional<module::ArrayArg<float, 1>>>(i++, std::nullopt);
  const auto scale = arguments.get_or<double>(i++, 1e4);
  const auto n_threads = arguments.get_or<std::uint64_t>(i++, 0);
  const auto block_rows = arguments.get_or<std::uint64_t>(i++, 0);
  const auto batch_bytes = arguments.get_or<std::uint64_t>(i++, 0);
  auto layout = arguments.get_or<std::string>(i++, "auto");
  return PassArguments{
      std::move(mode), std::move(dense),      std::move(col_remap), n_selected, std::move(row_map),
      n_out_rows,      std::move(cell_depth), std::move(idf),       scale,      n_threads,
      block_rows,      batch_bytes,           std::move(layout)};
}

void fill_pass_input(const PassArguments& arguments, DenseInput& dense, PassInput& input) {
  PyArrayObject* array = arguments.dense.array();
  dense.rows = arguments.dense.dim(0);
  dense.k = arguments.dense.dim(1);
  // An aligned, C-contiguous array is borrowed; any other is copied into a new C-order array whose
  // reference the holder takes, so `block` below always points at the data the span will view.
  if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) {
    dense.holder = module::PyRef::borrow(reinterpret_cast<PyObject*>(array));
  } else {
    dense.holder = module::PyRef::steal(module::ok_or_throw(PyArray_NewCopy(array, NPY_CORDER)));
  }
  auto* block = reinterpret_cast<PyArrayObject*>(dense.holder.get());
  if (!PyArray_IS_C_CONTIGUOUS(block)) {
    PyErr_SetString(PyExc_ValueError, "dense must be contiguous");
    throw module::PythonErrorSet{};
  }
  // With zero rows or zero columns, as for a (0, 5) dense, values stays an empty span and the data
  // pointer is never read.
  if (dense.rows * dense.k != 0) {
    dense.values = {static_cast<const double*>(PyArray_DATA(block)),
                    static_cast<std::size_t>(dense.rows * dense.k)};
  }
  input.dense = dense.values;
  input.dense_rows = dense.rows;
  input.k = dense.k;

  // Unlike dense, which stays a view, the selection maps and TF-IDF arrays are copied element by
  // element into vectors owned by input.
  const auto col_remap = arguments.col_remap.flat();
  input.col_remap.assign(col_remap.begin(), col_remap.end());
  if (arguments.row_map) {
    const auto values = arguments.row_map->flat();
    input.row_map.emplace(values.begin(), values.end());
  }
  if (arguments.cell_depth) {
    const auto values = arguments.cell_depth->flat();
    input.cell_depth.emplace(values.begin(), values.end());
  }
  if (arguments.idf) {
    const auto values = arguments.idf->flat();
    input.idf.emplace(values.begin(), values.end());
  }
  input.mode = arguments.mode;
  input.n_selected = arguments.n_selected;
  input.n_out_rows = arguments.n_out_rows;
  input.scale = arguments.scale;
  input.n_threads = arguments.n_threads;
  input.block_rows = arguments.block_rows;
  input.batch_bytes = arguments.batch_bytes;
}

void run_unlocked(const UnlockedBody& body) { module::run_watched(body); }

PyObject* run_pass(PassInput& input, ChunkReader& reader) {
  // A failed pass raises through value_or_raise; otherwise the rows x k values (n_out x k for xb)
  // are moved into the new array and release hands its reference to the caller.
  PassOutput output = module::value_or_raise(pass_impl(input, reader, run_unlocked));
  const auto rows = static_cast<npy_intp>(output.rows);
  const auto k = static_cast<npy_intp>(output.k);
  return module::wrap_vector(std::move(output.values), {rows, k}).release();
}

}  // namespace morva::svd_pass
