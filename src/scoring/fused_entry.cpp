// Python entries of fused_matmul_reduce (float64 A and B) and fused_matmul_reduce_f32 (float32
// A and B).
#include <optional>
#include <vector>

#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/released.hpp"
#include "scoring/fused_kernel.hpp"
#include "scoring/support_entry.hpp"

namespace morva::scoring {
namespace {

// Both fused entries share these 15 names, and each name's position is the index fused_entry reads
// with get<>().
constexpr const char* kParams[] = {"a_data",     "a_indices",    "a_indptr",       "n_rows",
                                   "_n_cols",    "b_data",       "b_indices",      "b_indptr",
                                   "b_n_cols",   "query_scores", "n_sets",         "n_ctrl_set",
                                   "chunk_size", "n_threads",    "compute_pvalues"};
// The two signatures differ only in their name, which check_b_columns puts at the head of its
// error message.
const module::Signature kSignature{"fused_matmul_reduce", kParams, 15};
const module::Signature kSignatureF32{"fused_matmul_reduce_f32", kParams, 15};

// One body for both entries: Value is the element type of both A and B, while query_scores stays
// float64 in either case.
template <class Value>
PyObject* fused_entry(const module::Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(signature, args, nargs, kwnames);
    const auto a_data = arguments.get<module::ArrayArg<Value, 1>>(0);
    const auto a_indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    const auto a_indptr = arguments.get<module::ArrayArg<std::int32_t, 1>>(2);
    const auto n_rows = arguments.get<std::uint64_t>(3);
    arguments.get<std::uint64_t>(4);  // _n_cols: accepted, not used
    const auto b_data = arguments.get<module::ArrayArg<Value, 1>>(5);
    const auto b_indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(6);
    const auto b_indptr = arguments.get<module::ArrayArg<std::int32_t, 1>>(7);
    const auto b_n_cols = arguments.get<std::uint64_t>(8);
    const auto query_scores = arguments.get<module::ArrayArg<double, 1>>(9);
    const auto n_sets = arguments.get<std::uint64_t>(10);
    const auto n_ctrl_set = arguments.get<std::uint64_t>(11);
    const auto chunk_size = arguments.get<std::uint64_t>(12);
    const auto n_threads = arguments.get<std::uint64_t>(13);
    const auto compute_pvalues = arguments.get<bool>(14);

    const scoring::CsrView<Value> a{a_data.flat(), a_indices.flat(), a_indptr.flat()};
    // B's columns are checked once and then used unchecked in the hot loop, which runs with the
    // lock released while another thread may write into the caller's array: the kernel reads a
    // copy. (A's offsets and indices are checked where they are read.)
    const auto b_columns_given = b_indices.flat();
    const std::vector<std::int32_t> b_columns(b_columns_given.begin(), b_columns_given.end());
    const scoring::CsrView<Value> b{b_data.flat(), b_columns, b_indptr.flat()};
    const std::span<const double> query = query_scores.flat();

    // accumulator_slots throws InternalFailure when n_sets * n_ctrl_set overflows 64 bits. B must
    // have exactly that many columns: 3 sets x 100 controls needs b_n_cols = 300, and any other
    // value fails the equality with both numbers in the message.
    const std::uint64_t slots = scoring::accumulator_slots(n_sets, n_ctrl_set);
    if (b_n_cols != slots)
      scoring::fail_equality("b_n_cols != n_sets * n_ctrl_set", b_n_cols, slots);
    // Runs over the copied columns, so it checks exactly the values the kernel later reads without
    // a check; the first one out of range is reported by its position and value.
    module::value_or_raise(scoring::check_b_columns(signature.name, b.indices, b_n_cols));

    // Set inside the watched lambda; the core returns a failure rather than throwing when its
    // thread pool cannot be created, and value_or_raise below turns that failure into a Python
    // exception.
    std::optional<Result<scoring::ReducedScores>> outcome;
    module::run_watched([&](const std::atomic<bool>& stop) {
      outcome.emplace(scoring::fused_matmul_reduce_core<Value, Value>(
          a, n_rows, b, query, n_sets, n_ctrl_set, chunk_size, n_threads, compute_pvalues, &stop));
    });
    auto reduced = module::value_or_raise(std::move(*outcome));
    // means is flat, n_rows x n_sets in row-major order, so the array is 1-D of that length.
    const auto length = static_cast<npy_intp>(reduced.means.size());
    module::PyRef means = module::wrap_vector(std::move(reduced.means), {length});
    module::PyRef pvalues = scoring::array_or_none(std::move(reduced.pvalues));
    // The tuple is (means, pvalues), with None in place of pvalues when they were not requested.
    return module::ok_or_throw(PyTuple_Pack(2, means.get(), pvalues.get()));
  });
}

PyObject* fused_matmul_reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return fused_entry<double>(kSignature, args, nargs, kwnames);
}

PyObject* fused_matmul_reduce_f32(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return fused_entry<float>(kSignatureF32, args, nargs, kwnames);
}

}  // namespace

// Its docstring holds only the signature line, so help() shows the parameters and nothing else.
PyMethodDef fused_matmul_reduce_method = {
    "fused_matmul_reduce", module::as_method(fused_matmul_reduce), METH_FASTCALL | METH_KEYWORDS,
    "fused_matmul_reduce(a_data, a_indices, a_indptr, n_rows, _n_cols, b_data, b_indices, "
    "b_indptr, b_n_cols, query_scores, n_sets, n_ctrl_set, chunk_size, n_threads, "
    "compute_pvalues)\n--\n\n"};

PyMethodDef fused_matmul_reduce_f32_method = {
    "fused_matmul_reduce_f32", module::as_method(fused_matmul_reduce_f32),
    METH_FASTCALL | METH_KEYWORDS,
    "fused_matmul_reduce_f32(a_data, a_indices, a_indptr, n_rows, _n_cols, b_data, b_indices, "
    "b_indptr, b_n_cols, query_scores, n_sets, n_ctrl_set, chunk_size, n_threads, "
    "compute_pvalues)\n--\n\n"};

}  // namespace morva::scoring
