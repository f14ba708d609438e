// Python entry of score_complete.
#include "module/functions.hpp"
#include "scoring/complete_call_entry.hpp"

namespace morva::scoring {
namespace {

// The count 16 must equal the length of kScoreCompleteParams.
const module::Signature kSignature{"score_complete", kScoreCompleteParams, 16};

// The float64 instantiation: a_data must be a float64 array, read as is.
PyObject* score_complete(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return score_complete_call<double>(kSignature, args, nargs, kwnames);
}

}  // namespace

// The text before the "--" line is the call signature CPython exposes as __text_signature__; the
// rest is the help text.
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
