// Scoring entries of `morva._native`, under morva.score_genes: per-gene sums of the stored
// values (the gene means without NumPy's int64 copy of the indices), and score_complete over
// float32 values read as they are (no widened copy of the matrix; the same results as
// score_complete on the float64 copy, since widening is exact).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/interpreter_lock.hpp"
#include "native/functions.hpp"
#include "scoring/column_sums.hpp"
#include "scoring/complete_call_entry.hpp"

namespace morva::scoring {
namespace {

// Sixteen parameters, the same names and count that the score_complete_f32 docstring below lists.
const module::Signature kScoreF32Signature{"score_complete_f32", kScoreCompleteParams, 16};

PyObject* score_complete_f32_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  // Instantiated for float, so a_data is read as float32 values, not as a widened float64 copy.
  return score_complete_call<float>(kScoreF32Signature, args, nargs, kwnames);
}

constexpr const char* kSumsParams[] = {"a_data", "a_indices", "n_cols"};
const module::Signature kSumsSignature{"column_sums", kSumsParams, 3};

PyObject* column_sums_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSumsSignature, args, nargs, kwnames);
    std::optional<module::ArrayArg<float, 1>> f32;
    std::optional<module::ArrayArg<double, 1>> f64;
    // a_data may be float32 or float64; `values` holds a span of whichever it is, and the two
    // optionals declared above stay in scope for as long as that span is read.
    const auto values = module::float32_or_float64(arguments.raw(0), "a_data", f32, f64);
    const auto a_indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    const auto n_cols = arguments.get<std::uint64_t>(2);
    const auto indices = a_indices.flat();
    // std::visit takes the length from whichever span `values` holds.
    const std::size_t n_values = std::visit([](auto span) { return span.size(); }, values);
    // The lengths must match before any summing, since each value is added at the column its own
    // index names: 5 values with 4 indices fail as invalid input.
    if (n_values != indices.size()) {
      module::value_or_raise(Result<Done>(Failure::invalid_input(
          "column_sums: a_data has " + std::to_string(n_values) + " values and a_indices " +
          std::to_string(indices.size()) + " indices")));
    }
    // One zeroed float64 sum per column; with n_cols = 0 the result is empty and every index is
    // out of range.
    std::vector<double> sums(n_cols, 0.0);
    // Summing touches only spans and this vector, no Python object, so it runs with the
    // interpreter lock released.
    const auto stray = module::with_lock_released([&] {
      return std::visit([&](auto span) { return column_sums(span, indices, sums); }, values);
    });
    // An index not below n_cols becomes invalid input naming its position, its value and n_cols.
    if (stray) {
      module::value_or_raise(Result<Done>(
          Failure::invalid_input("column_sums: a_indices[" + std::to_string(stray->position) +
                                 "] = " + std::to_string(stray->column) + " is not below n_cols (" +
                                 std::to_string(n_cols) + ")")));
    }
    // The sums are moved into a one-dimensional array of n_cols values, whose reference is
    // released to the caller.
    return module::wrap_vector(std::move(sums), {static_cast<npy_intp>(n_cols)}).release();
  });
}

// The `--` line separates the text signature from the description, as CPython reads docstrings.
PyMethodDef column_sums_method = {
    "column_sums", module::as_method(column_sums_entry), METH_FASTCALL | METH_KEYWORDS,
    "column_sums(a_data, a_indices, n_cols)\n--\n\n"
    "Per-column sums of a CSR matrix's float32 or float64 values, added in stored order as\n"
    "numpy.bincount(a_indices, weights=a_data, minlength=n_cols) adds them."};
PyMethodDef score_complete_f32_method = {
    "score_complete_f32", module::as_method(score_complete_f32_entry),
    METH_FASTCALL | METH_KEYWORDS,
    "score_complete_f32(a_data, a_indices, a_indptr, n_rows, n_cols, knn_idx, knn_k, "
    "gene_sets_flat, gene_sets_offsets, weights_flat, weights_offsets, n_ctrl_set, random_seed, "
    "chunk_size, n_threads, compute_pvalues)\n--\n\n"
    "_morva.score_complete over float32 values: the same results as on their float64 copy."};

// Both entries, handed out as a span by scoring_methods.
PyMethodDef* const kMethods[] = {&column_sums_method, &score_complete_f32_method};

}  // namespace

std::span<PyMethodDef* const> scoring_methods() { return kMethods; }

}  // namespace morva::scoring
