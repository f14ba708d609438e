// Checked reads of caller-controlled CSR offsets and indices: a position or index outside its
// array becomes an InternalFailure naming the index and the length, never an out-of-bounds read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "scoring/fused_kernel.hpp"

namespace morva::scoring {

// fail_index for indices that may be negative.
[[noreturn]] inline void fail_signed_index(std::int64_t index, std::size_t length) {
  throw InternalFailure("index " + std::to_string(index) + " out of range for length " +
                        std::to_string(length));
}

// Entry positions [begin, end) of one row.
struct EntryRange {
  std::size_t begin;
  std::size_t end;
};

// The entries of row `row` (the caller has made sure indptr[row + 1] exists), checked to lie
// within both indices and data. A row whose end is not above its start has none.
template <class Value>
EntryRange entry_range(const CsrView<Value>& m, std::size_t row) {
  const std::int32_t start = m.indptr[row];
  const std::int32_t stop = m.indptr[row + 1];
  if (stop <= start) return {0, 0};
  if (start < 0) fail_signed_index(start, std::min(m.indices.size(), m.data.size()));
  const auto begin = static_cast<std::size_t>(start);
  const auto end = static_cast<std::size_t>(stop);
  if (end > m.indices.size()) fail_index(std::max(begin, m.indices.size()), m.indices.size());
  if (end > m.data.size()) fail_index(std::max(begin, m.data.size()), m.data.size());
  return {begin, end};
}

// `index` as a row of m, checked to have its end offset indptr[index + 1].
template <class Value>
std::size_t row_of(const CsrView<Value>& m, std::int32_t index) {
  if (index < 0) fail_signed_index(index, m.indptr.size());
  const auto row = static_cast<std::size_t>(index);
  if (row + 1 >= m.indptr.size()) fail_index(row + 1, m.indptr.size());
  return row;
}

}  // namespace morva::scoring
