// Which stored layout (row or column chunks) a pass over a matrix reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace morva::svd_pass {

enum class Layout { kCsr, kCsc };

// "csr" or "csc".
const char* layout_name(Layout layout);

// The layout for a request `want` ("auto", "csr" or "csc"). "auto" takes CSC when both kinds
// are stored and n_rows <= n_cols, else whichever kind is stored; an explicit request is
// returned whether or not such chunks exist. Invalid-input failures: an unknown request (tested
// first) and "auto" with no chunks at all; `matrix_name` only appears in that message.
Result<Layout> choose_layout(std::int64_t n_rows, std::int64_t n_cols, bool has_row_chunks,
                             bool has_column_chunks, std::string_view want,
                             std::string_view matrix_name);

}  // namespace morva::svd_pass
