// Python entry of svd_layout_rule.
#include "module/args.hpp"
#include "module/functions.hpp"
#include "svd_pass/layout_rule.hpp"

namespace morva::svd_pass {
namespace {

constexpr const char* kParams[] = {"n_rows", "n_cols", "has_row_chunks", "has_column_chunks",
                                   "want"};
const module::Signature kSignature{"svd_layout_rule", kParams, 4};

// Reads the arguments by position or keyword through kSignature, applies choose_layout and returns
// the chosen layout's name as a Python string.
PyObject* svd_layout_rule(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto n_rows = arguments.get<std::int64_t>(0);
    const auto n_cols = arguments.get<std::int64_t>(1);
    const auto has_row_chunks = arguments.get<bool>(2);
    const auto has_column_chunks = arguments.get<bool>(3);
    // `want` is read with get_or and falls back to "auto" when not given.
    const auto want = arguments.get_or<std::string>(4, "auto");
    // The rule without a store has no matrix name to report.
    const auto layout = module::value_or_raise(
        svd_pass::choose_layout(n_rows, n_cols, has_row_chunks, has_column_chunks, want, ""));
    return module::ok_or_throw(PyUnicode_FromString(svd_pass::layout_name(layout)));
  });
}

}  // namespace

// METH_FASTCALL | METH_KEYWORDS matches the argument array, count and keyword-name form of
// svd_layout_rule. The docstring's first line and "--" give Python its text signature.
PyMethodDef svd_layout_rule_method = {
    "svd_layout_rule", module::as_method(svd_layout_rule), METH_FASTCALL | METH_KEYWORDS,
    "svd_layout_rule(n_rows, n_cols, has_row_chunks, has_column_chunks, want=\"auto\")\n--\n\n"
    "The layout a pass takes for a matrix of this shape with these chunks on disk: the rule of\n"
    "``svd_layout`` without opening a store. ``want`` is \"auto\", \"csr\" or \"csc\".\n"
    "Returns \"csr\" or \"csc\"."};

}  // namespace morva::svd_pass
