// The chunk-list and chunk-structure checks of a pass.
#include "svd_pass/chunk_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::svd_pass {
namespace {

using store::Chunk;
using store::ChunkMeta;

// Runs check_chunk_list on the given metadata for a matrix named "m" and turns success into
// "<ok>", so each expectation compares either outcome with one string; the first three fields of
// each ChunkMeta are the chunk id, start and end.
std::string list_answer(std::vector<ChunkMeta> chunks, std::uint64_t major,
                        Layout layout = Layout::kCsr) {
  auto checked = check_chunk_list(chunks, major, layout, "m");
  return checked ? "<ok>" : checked.failure().message;
}

TEST(ChunkList, RangesInsideTheMatrixAscendingWithoutOverlap) {
  // Adjacent ranges [0, 2) and [2, 5) cover all 5 rows and pass, and an empty list passes even
  // when the matrix has no rows.
  EXPECT_EQ(list_answer({{0, 0, 2, 0}, {1, 2, 5, 0}}, 5), "<ok>");
  EXPECT_EQ(list_answer({}, 0), "<ok>");
  // Chunks without lines anywhere, and gaps, are fine.
  EXPECT_EQ(list_answer({{0, 3, 3, 0}, {1, 0, 1, 0}, {2, 1, 1, 0}, {3, 4, 5, 0}, {4, 5, 5, 0}}, 5),
            "<ok>");
  // Failures name the chunk by its id field, not by its place in the list.
  EXPECT_EQ(list_answer({{7, 3, 2, 0}}, 5), "matrix m, chunk 7: rows [3, 2) end before they start");
  EXPECT_EQ(list_answer({{7, 0, 6, 0}}, 5),
            "matrix m, chunk 7: rows [0, 6) outside the matrix's 5 rows");
  // With Layout::kCsc the message speaks of columns, and the negative start -2 is reported as
  // outside the matrix rather than as reversed.
  EXPECT_EQ(list_answer({{7, -2, 1, 0}}, 5, Layout::kCsc),
            "matrix m, chunk 7: columns [-2, 1) outside the matrix's 5 columns");
  // An empty range still fails when it starts past the 5 rows, while the empty range [5, 5) in the
  // passing case above is accepted.
  EXPECT_EQ(list_answer({{7, 6, 6, 0}}, 5),
            "matrix m, chunk 7: rows [6, 6) outside the matrix's 5 rows");
  // Chunk 2's empty range [3, 3) is skipped, so chunk 4 is compared with chunk 1's [0, 3), the
  // last range that held lines.
  EXPECT_EQ(list_answer({{1, 0, 3, 0}, {2, 3, 3, 0}, {4, 2, 4, 0}}, 5),
            "matrix m, chunk 4: rows [2, 4) overlap or precede chunk 1's rows [0, 3)");
  EXPECT_EQ(list_answer({{1, 3, 5, 0}, {2, 0, 3, 0}}, 5),
            "matrix m, chunk 2: rows [0, 3) overlap or precede chunk 1's rows [3, 5)");
  // The repeated id 3 is caught even though all three ranges ascend without overlap.
  EXPECT_EQ(list_answer({{3, 0, 1, 0}, {1, 1, 2, 0}, {3, 2, 3, 0}}, 5),
            "matrix m, chunk 3: listed twice in the chunk list");
  // A range at the top of the int64 range must still be reported as outside the 5 rows.
  const std::int64_t big = INT64_MAX;
  EXPECT_EQ(list_answer({{1, big - 1, big, 0}}, 5),
            "matrix m, chunk 1: rows [" + std::to_string(big - 1) + ", " + std::to_string(big) +
                ") outside the matrix's 5 rows");
}

// Builds a chunk with `entries` zeroed values and indices, the given indptr and meta's start, then
// checks it as CSR for the matrix "cells".
std::string structure_answer(std::vector<std::int32_t> indptr, std::size_t entries,
                             ChunkMeta meta) {
  Chunk chunk{std::vector<float>(entries), std::vector<std::int32_t>(entries), std::move(indptr),
              meta.start};
  auto checked = check_chunk_structure(chunk, meta, Layout::kCsr, "cells");
  return checked ? "<ok>" : checked.failure().message;
}

TEST(ChunkStructure, IndptrFitsTheRangeAndTheEntries) {
  // Rows [4, 7) are 3 lines, so indptr needs 4 entries, starting at 0 and ending at the 3 entries;
  // the empty range [4, 4) needs just {0}.
  EXPECT_EQ(structure_answer({0, 1, 1, 3}, 3, {2, 4, 7, 0}), "<ok>");
  EXPECT_EQ(structure_answer({0}, 0, {2, 4, 4, 0}), "<ok>");
  EXPECT_EQ(structure_answer({0, 3}, 3, {2, 4, 7, 0}),
            "matrix cells, chunk 2: indptr has 2 entries for rows [4, 7), expected 4");
  EXPECT_EQ(structure_answer({}, 0, {2, 4, 4, 0}),
            "matrix cells, chunk 2: indptr has 0 entries for rows [4, 4), expected 1");
  EXPECT_EQ(structure_answer({1, 1, 1, 3}, 3, {2, 4, 7, 0}),
            "matrix cells, chunk 2: indptr starts at 1, expected 0");
  EXPECT_EQ(structure_answer({0, 1, 1, 2}, 3, {2, 4, 7, 0}),
            "matrix cells, chunk 2: indptr ends at 2, expected the chunk's 3 entries");
  // The end check also catches a negative end, compared here with 0 entries.
  EXPECT_EQ(structure_answer({0, 1, 1, -1}, 0, {2, 4, 7, 0}),
            "matrix cells, chunk 2: indptr ends at -1, expected the chunk's 0 entries");
}

}  // namespace
}  // namespace morva::svd_pass
