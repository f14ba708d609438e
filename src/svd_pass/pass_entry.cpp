// Python entry of svd_pass: one pass over a matrix read from the store file itself.
#include "module/functions.hpp"
#include "svd_pass/pass_arguments_entry.hpp"
#include "svd_pass/store_reader.hpp"

namespace morva::svd_pass {
namespace {

// A name's position is its index for arguments.get: path 0, matrix_name 1, the shared parameters
// mode through layout 2 to 14, snapshot 15. The six leading names are the ones the docstring lists
// without a default.
constexpr const char* kParams[] = {"tolvane_path", "matrix_name", "mode",    "dense",
                                   "col_remap",    "n_selected",  "row_map", "n_out_rows",
                                   "cell_depth",   "idf",         "scale",   "n_threads",
                                   "block_rows",   "batch_bytes", "layout",  "snapshot"};
const module::Signature kSignature{"svd_pass", kParams, 6};

// Every parameter is read before the store is opened; the chunk list and dimensions come from the
// resolved layout, then the arrays are filled in and the pass runs on a reader sharing the same
// session.
PyObject* svd_pass_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto path = arguments.get<std::string>(0);
    const auto matrix_name = arguments.get<std::string>(1);
    const svd_pass::PassArguments pass = svd_pass::read_pass_arguments(arguments, 2);
    // snapshot comes after the shared block that read_pass_arguments reads from index 2, so it is
    // taken at 15 here.
    const auto snapshot = arguments.get_or<bool>(15, false);

    svd_pass::PassInput input;
    std::string dtype;
    // The metadata, the chunk list and every blob of the pass are read in one version of the
    // store: the session's read transaction lasts until the pass is done.
    store::ReadSession session = module::value_or_raise(store::ReadSession::open(path, snapshot));
    {
      store::Connection& connection = session.connection();
      // An "auto" layout is settled to csr or csc here, and the chunk list, row and column counts
      // and dtype all come from that one resolved layout, so the reader and the pass agree on it.
      const svd_pass::ResolvedLayout resolved =
          module::value_or_raise(svd_pass::resolve_layout(connection, matrix_name, pass.layout));
      input.chunks =
          module::value_or_raise(svd_pass::chunk_list(connection, matrix_name, resolved.layout));
      input.layout = resolved.layout;
      input.n_rows = static_cast<std::uint64_t>(resolved.n_rows);
      input.n_cols = static_cast<std::uint64_t>(resolved.n_cols);
      input.matrix_name = matrix_name;
      dtype = resolved.dtype;
    }
    // dense lives in the same scope as input and reader, so the data that input.dense views stays
    // held until run_pass has returned.
    svd_pass::DenseInput dense;
    svd_pass::fill_pass_input(pass, dense, input);
    // The reader fetches blobs through the same session that produced the chunk list, with the
    // layout and dtype resolved above.
    svd_pass::StoreReader reader(session, matrix_name, input.layout, dtype);
    return svd_pass::run_pass(input, reader);
  });
}

}  // namespace

// METH_FASTCALL | METH_KEYWORDS matches svd_pass_entry's (args, nargs, kwnames) form; the
// docstring's first line, ended by "--" and a blank line, is the part CPython reads as the text
// signature.
PyMethodDef svd_pass_method = {
    "svd_pass", module::as_method(svd_pass_entry), METH_FASTCALL | METH_KEYWORDS,
    "svd_pass(tolvane_path, matrix_name, mode, dense, col_remap, n_selected, row_map=None, "
    "n_out_rows=None, cell_depth=None, idf=None, scale=1e4, n_threads=0, block_rows=0, "
    "batch_bytes=0, layout=\"auto\", snapshot=False)\n--\n\n"
    "The product of the stored matrix X (optionally TF-IDF-transformed), restricted to the\n"
    "selected columns, with B (mode \"xb\": X @ B), or its transpose with Y (mode \"xty\":\n"
    "X.T @ Y), in one pass over the matrix stored in the SQLite file, in parallel over chunks.\n\n"
    "tolvane_path, matrix_name: the store file and the matrix in it.\n"
    "dense: float64 (n_selected, k) for \"xb\", (n_out, k) for \"xty\".\n"
    "col_remap: int32, one per matrix column: the selected column's row of B (or of the output\n"
    "    for \"xty\"), numbered 0 .. n_selected - 1 in ascending order; -1 excludes the column.\n"
    "row_map: int32, one per matrix row, numbered 0 .. n_out - 1 in ascending order; -1\n"
    "    excludes the row; None keeps every row. n_out_rows: n_out (None: the matrix's rows).\n"
    "cell_depth (float64, per row), idf (float32, per column), scale: when both arrays are\n"
    "    given and cell_depth is not empty, each value x at (r, c) becomes\n"
    "    idf[c] * log1p(x / max(cell_depth[r], 1) * scale).\n"
    "n_threads: 0 takes MORVA_NUM_THREADS if set, else the CPUs this process may use.\n"
    "block_rows, batch_bytes: block size and batch memory budget (0: chosen by the pass); they\n"
    "    never change the result.\n"
    "layout: \"auto\", \"csr\" (row chunks) or \"csc\" (column chunks).\n"
    "snapshot: open the store immutable (no file locks, the write-ahead log ignored); only\n"
    "    correct after the writer has checkpointed the log to empty. Without it, the whole\n"
    "    pass reads one committed version of the store in one read transaction, whatever\n"
    "    another process commits meanwhile (a rollback-journal store keeps writers waiting\n"
    "    until the pass ends).\n\n"
    "Returns a new float64 array (n_out, k) for \"xb\", (n_selected, k) for \"xty\". The\n"
    "result is identical to the bit for every thread count, block size and batch size when\n"
    "each stored line's minor indices ascend. Set MORVA_SVD_PROFILE to print where the time\n"
    "went to standard error."};

}  // namespace morva::svd_pass
