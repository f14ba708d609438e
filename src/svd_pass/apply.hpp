// Applying bucketed entries to the output: out[output row] += value * dense[dense row] over k
// columns, each output row receiving its entries in bucketed order. Pure C++.
#pragma once

#include <cstddef>

#include "svd_pass/bucket.hpp"
#include "svd_pass/planning.hpp"
#include "svd_pass/product.hpp"

namespace morva::svd_pass {

// Applies entries [begin, end) of `entries`, in order, to output rows inside `owned`. An output
// row outside `owned` or the output, or a range past the entries: internal failure. (Dense rows
// were checked by bucket.)
void apply_entries(const Product& product, const Bucketed& entries, std::size_t begin,
                   std::size_t end, RowRange owned);

}  // namespace morva::svd_pass
