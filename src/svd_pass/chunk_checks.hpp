// The structure a pass relies on in a chunk list and in each decoded chunk, checked before it is
// relied on: a chunk that breaks it is refused (invalid input) instead of being read as
// something it does not say. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/errors.hpp"
#include "store/chunk.hpp"
#include "svd_pass/layout_rule.hpp"

namespace morva::svd_pass {

// The chunk list of `layout`, in list order, against a major dimension of `major_size` lines
// (rows for CSR, columns for CSC). Every failure is "matrix <name>, chunk <chunk_idx>: " and:
//   "rows [s, e) end before they start"                 start > end;
//   "rows [s, e) outside the matrix's n rows"           start < 0 or end > major_size;
//   "rows [s, e) overlap or precede chunk c's rows [s', e')"
//                                                       a chunk that does not begin at or after
//                                                       the end of the chunks before it
//   "listed twice in the chunk list"                    two chunks with one chunk_idx (blobs
//                                                       are fetched by number)
// ("columns" for CSC). Chunks covering no line take no part in the overlap check.
Result<Done> check_chunk_list(std::span<const store::ChunkMeta> chunks, std::uint64_t major_size,
                              Layout layout, std::string_view matrix_name);

// A decoded chunk against its chunk-list entry: indptr has end - start + 1 entries, starts at 0
// and ends at the number of entries (indices). Failures, after "matrix <name>, chunk <idx>: ":
//   "indptr has n entries for rows [s, e), expected m"
//   "indptr starts at v, expected 0"
//   "indptr ends at v, expected the chunk's n entries"
// ("columns" for CSC). Offsets in between and the minor indices are checked where they are used.
Result<Done> check_chunk_structure(const store::Chunk& chunk, const store::ChunkMeta& meta,
                                   Layout layout, std::string_view matrix_name);

}  // namespace morva::svd_pass
