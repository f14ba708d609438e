/*
 * Names a layout and picks the one a pass reads. An explicit request wins; for "auto", the choice
 * depends on which chunk kinds are stored and the matrix shape.
 */
#include "svd_pass/layout_rule.hpp"

#include "common/quote.hpp"

namespace morva::svd_pass {

const char* layout_name(Layout layout) { return layout == Layout::kCsr ? "csr" : "csc"; }

Result<Layout> choose_layout(std::int64_t n_rows, std::int64_t n_cols, bool has_row_chunks,
                             bool has_column_chunks, std::string_view want,
                             std::string_view matrix_name) {
  if (want == "csr") return Layout::kCsr;
  if (want == "csc") return Layout::kCsc;
  if (want != "auto") {
    return Failure::invalid_input("layout must be auto, csr or csc, got " + quote_escaped(want));
  }
  // With both kinds stored, ties go to CSC. For example, 100 rows by 20000 columns reads CSC, and
  // 20000 by 100 reads CSR.
  if (has_row_chunks && has_column_chunks) return n_rows <= n_cols ? Layout::kCsc : Layout::kCsr;
  if (has_row_chunks) return Layout::kCsr;
  if (has_column_chunks) return Layout::kCsc;
  return Failure::invalid_input("matrix " + std::string(matrix_name) +
                                " has no chunks in either layout");
}

}  // namespace morva::svd_pass
