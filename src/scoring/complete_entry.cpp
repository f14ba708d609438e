// Python entry of score_complete.
#include <optional>

#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/released.hpp"
#include "scoring/complete.hpp"
#include "scoring/support_entry.hpp"

namespace morva::scoring {
namespace {

constexpr const char* kParams[] = {"a_data",         "a_indices",       "a_indptr",
                                   "n_rows",         "n_cols",          "knn_idx",
                                   "knn_k",          "gene_sets_flat",  "gene_sets_offsets",
                                   "weights_flat",   "weights_offsets", "n_ctrl_set",
                                   "random_seed",    "chunk_size",      "n_threads",
                                   "compute_pvalues"};
const module::Signature kSignature{"score_complete", kParams, 16};

module::PyRef float64_array(std::vector<double>&& values) {
  const auto length = static_cast<npy_intp>(values.size());
  return module::wrap_vector(std::move(values), {length});
}

PyObject* score_complete(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto a_data = arguments.get<module::ArrayArg<double, 1>>(0);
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

    const scoring::CsrView<double> a{a_data.flat(), a_indices.flat(), a_indptr.flat()};
    const auto knn = knn_idx.flat();
    const auto genes = gene_sets_flat.flat();
    const auto offsets = gene_sets_offsets.flat();
    const auto weights = weights_flat.flat();
    weights_offsets.flat();  // must be a valid flat array; the weights are cut by the set offsets

    const scoring::ScoreInput input{a,          n_rows,    n_cols,         knn,        knn_k,
                                    genes,      offsets,   weights,        n_ctrl_set, random_seed,
                                    chunk_size, n_threads, compute_pvalues};
    module::value_or_raise(scoring::validate(input));
    std::optional<scoring::CompleteScores> completed;
    module::run_watched([&](const std::atomic<bool>& stop) {
      completed.emplace(scoring::score_complete(input, &stop));
    });
    scoring::CompleteScores result = std::move(*completed);

    module::PyRef scores = float64_array(std::move(result.scores));
    module::PyRef observed = float64_array(std::move(result.observed));
    module::PyRef norm = float64_array(std::move(result.norm));
    module::PyRef pvalues = scoring::array_or_none(std::move(result.pvalues));
    return module::ok_or_throw(
        PyTuple_Pack(4, scores.get(), observed.get(), norm.get(), pvalues.get()));
  });
}

}  // namespace

PyMethodDef score_complete_method = {
    "score_complete", module::as_method(score_complete), METH_FASTCALL | METH_KEYWORDS,
    "score_complete(a_data, a_indices, a_indptr, n_rows, n_cols, knn_idx, knn_k, gene_sets_flat, "
    "gene_sets_offsets, weights_flat, weights_offsets, n_ctrl_set, random_seed, chunk_size, "
    "n_threads, compute_pvalues)\n--\n\n"
    "Fused score_complete: control gene sampling + matmul + reduce in one call.\n"
    "\n"
    "Eliminates all Python intermediate allocations by:\n"
    "1. Sampling control genes directly from KNN indices (no sparse B matrix)\n"
    "2. For each cell row, scatter-accumulate into a per-set accumulator\n"
    "3. Reduce to means/pvalues inline\n"
    "\n"
    "Per-thread memory: n_ctrl_set * 8 bytes per gene set (~800 bytes for 100 ctrl)\n"
    "Total per-thread: n_sets * n_ctrl_set * 8 \xe2\x89\x88 19 KB (same as fused_matmul_reduce)"};

}  // namespace morva::scoring
