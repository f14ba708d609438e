// Python entry of svd_layout: the layout a pass over a stored matrix would take.
#include "module/args.hpp"
#include "module/functions.hpp"
#include "svd_pass/store_reader.hpp"

namespace morva::svd_pass {
namespace {

// Parameter names in call order; index 2 is `snapshot`.
constexpr const char* kParams[] = {"tolvane_path", "matrix_name", "snapshot"};
// Only the first two parameters are required; `snapshot` falls back to true through get_or below.
const module::Signature kSignature{"svd_layout", kParams, 2};

PyObject* svd_layout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto path = arguments.get<std::string>(0);
    const auto matrix_name = arguments.get<std::string>(1);
    const auto snapshot = arguments.get_or<bool>(2, true);
    // The connection is scoped to this lambda and goes out of scope when it returns, so only the
    // ResolvedLayout, a value holding its own strings and numbers, is left while the Python tuple
    // is built. Passing "auto" asks choose_layout for its own pick between csr and csc.
    svd_pass::ResolvedLayout resolved = [&] {
      store::Connection connection = module::value_or_raise(store::open_ro(path, snapshot));
      return module::value_or_raise(svd_pass::resolve_layout(connection, matrix_name, "auto"));
    }();
    // "N" hands the two new bool references to the tuple without adding another, and "L" takes the
    // row and column counts as long long.
    return module::ok_or_throw(Py_BuildValue(
        "(sNNLL)", svd_pass::layout_name(resolved.layout), PyBool_FromLong(resolved.has_row_chunks),
        PyBool_FromLong(resolved.has_column_chunks), static_cast<long long>(resolved.n_rows),
        static_cast<long long>(resolved.n_cols)));
  });
}

}  // namespace

PyMethodDef svd_layout_method = {
    "svd_layout", module::as_method(svd_layout), METH_FASTCALL | METH_KEYWORDS,
    "svd_layout(tolvane_path, matrix_name, snapshot=True)\n--\n\n"
    "Which layout a pass over ``matrix_name`` would take, and what is on disk.\n\n"
    "Returns (layout, has_row_chunks, has_column_chunks, n_rows, n_cols), layout being \"csr\"\n"
    "or \"csc\" (the choice of layout=\"auto\").\n\n"
    "snapshot (default True) opens the store immutable: this runs inside the Python process\n"
    "that holds the store open, where a locking open would reset the write-ahead-log index\n"
    "that process has mapped. Call it after the log has been checkpointed."};

}  // namespace morva::svd_pass
