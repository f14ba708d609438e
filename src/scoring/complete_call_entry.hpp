// The Python call of score_complete over A's values of one element type, shared by the entry
// of `_morva` (float64) and the one of `morva._native` (float32, read without a widened copy).
// Included only from *_entry.cpp files.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/released.hpp"
#include "scoring/complete.hpp"
#include "scoring/support_entry.hpp"

namespace morva::scoring {

// The position of each name here is the index score_complete_call passes to get<>() below, so
// reordering this list changes which argument each variable reads; the 16 names match the count
// given to the Signature in complete_entry.cpp.
inline constexpr const char* kScoreCompleteParams[] = {
    "a_data",         "a_indices",       "a_indptr",
    "n_rows",         "n_cols",          "knn_idx",
    "knn_k",          "gene_sets_flat",  "gene_sets_offsets",
    "weights_flat",   "weights_offsets", "n_ctrl_set",
    "random_seed",    "chunk_size",      "n_threads",
    "compute_pvalues"};

// Takes the vector by rvalue and moves it into a 1-D array whose single dimension is its size, so
// the vector must not be used afterwards.
inline module::PyRef float64_array(std::vector<double>&& values) {
  const auto length = static_cast<npy_intp>(values.size());
  return module::wrap_vector(std::move(values), {length});
}

// Parses the 16 arguments, gathers them into one BasicScoreInput, validates it, runs
// score_complete under run_watched with its stop flag, then packs the four results into a tuple.
template <class AValue>
PyObject* score_complete_call(const module::Signature& signature, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(signature, args, nargs, kwnames);
    // Only A's values take the template's element type; every other array has a fixed type, and
    // the weights are float64 in both entries.
    const auto a_data = arguments.get<module::ArrayArg<AValue, 1>>(0);
    const auto a_indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    const auto a_indptr = arguments.get<module::ArrayArg<std::int32_t, 1>>(2);
    const auto n_rows = arguments.get<std::uint64_t>(3);
    const auto n_cols = arguments.get<std::uint64_t>(4);
    const auto knn_idx = arguments.get<module::ArrayArg<std::int64_t, 1>>(5);
    const auto knn_k = arguments.get<std::uint64_t>(6);
    const auto gene_sets_flat = arguments.get<module::ArrayArg<std::int32_t, 1>>(7);
    const auto gene_sets_offsets = arguments.get<module::ArrayArg<std::int32_t, 1>>(8);
    const auto weights_flat = arguments.get<module::ArrayArg<double, 1>>(9);
    const auto weights_offsets = arguments.get<module::ArrayArg<std::int32_t, 1>>(10);
    const auto n_ctrl_set = arguments.get<std::uint64_t>(11);
    const auto random_seed = arguments.get<std::uint64_t>(12);
    const auto chunk_size = arguments.get<std::uint64_t>(13);
    const auto n_threads = arguments.get<std::uint64_t>(14);
    const auto compute_pvalues = arguments.get<bool>(15);

    const CsrView<AValue> a{a_data.flat(), a_indices.flat(), a_indptr.flat()};
    const auto knn = knn_idx.flat();
    const auto genes = gene_sets_flat.flat();
    const auto offsets = gene_sets_offsets.flat();
    const auto weights = weights_flat.flat();
    weights_offsets.flat();  // must be a valid flat array; the weights are cut by the set offsets

    const BasicScoreInput<AValue> input{
        a,       n_rows,     n_cols,      knn,        knn_k,     genes,          offsets,
        weights, n_ctrl_set, random_seed, chunk_size, n_threads, compute_pvalues};
    // validate() runs before any work, so the input faults it lists are raised as invalid input
    // here rather than as the InternalFailure score_complete would throw for them.
    module::value_or_raise(validate(input));
    // Held in an optional because CompleteScores is only built inside the watched lambda; the
    // dereference below relies on the lambda having run to its end, which score_complete does even
    // when stop is set, returning partial results.
    std::optional<CompleteScores> completed;
    module::run_watched(
        [&](const std::atomic<bool>& stop) { completed.emplace(score_complete(input, &stop)); });
    CompleteScores result = std::move(*completed);

    // Each vector is moved into its array in tuple order: scores, observed, norm, then p-values,
    // which array_or_none turns into None when compute_pvalues was false.
    module::PyRef scores = float64_array(std::move(result.scores));
    module::PyRef observed = float64_array(std::move(result.observed));
    module::PyRef norm = float64_array(std::move(result.norm));
    module::PyRef pvalues = array_or_none(std::move(result.pvalues));
    // PyTuple_Pack takes its own reference to each element, so the PyRefs can drop theirs when the
    // lambda returns.
    return module::ok_or_throw(
        PyTuple_Pack(4, scores.get(), observed.get(), norm.get(), pvalues.get()));
  });
}

}  // namespace morva::scoring
