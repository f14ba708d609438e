/*
 * Refuses chunk lists and decoded chunks whose shape the pass cannot read. check_chunk_list walks
 * the chunks in list order, rejecting reversed, out-of-range or overlapping line ranges. It then
 * sorts a copy of the chunk numbers to find duplicates. check_chunk_structure checks only the
 * length, first and last value of indptr, and it relies on check_chunk_list having run first.
 * Every message starts with the matrix name and chunk number added by refuse.
 */
#include "svd_pass/chunk_checks.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace morva::svd_pass {
namespace {

const char* lines_of(Layout layout) { return layout == Layout::kCsr ? "rows" : "columns"; }

std::string range(std::int64_t start, std::int64_t end) {
  std::string text(1, '[');
  text += std::to_string(start);
  text += ", ";
  text += std::to_string(end);
  text += ')';
  return text;
}

Failure refuse(std::string_view matrix_name, std::int64_t chunk_idx, const std::string& text) {
  return Failure::invalid_input("matrix " + std::string(matrix_name) + ", chunk " +
                                std::to_string(chunk_idx) + ": " + text);
}

}  // namespace

Result<Done> check_chunk_list(std::span<const store::ChunkMeta> chunks, std::uint64_t major_size,
                              Layout layout, std::string_view matrix_name) {
  const char* lines = lines_of(layout);
  // Only chunks with lines move `previous`, so empty chunks never take part in the overlap check.
  // For example, [0, 5), [5, 5), [3, 8) compares [3, 8) with [0, 5) and is refused.
  const store::ChunkMeta* previous = nullptr;  // the last chunk that covers a line
  for (const store::ChunkMeta& chunk : chunks) {
    const std::string own = std::string(lines) + " " + range(chunk.start, chunk.end);
    if (chunk.start > chunk.end) {
      return refuse(matrix_name, chunk.chunk_idx, own + " end before they start");
    }
    // start < 0 is tested first, and start <= end is already known, so casting end to unsigned
    // cannot wrap.
    if (chunk.start < 0 || static_cast<std::uint64_t>(chunk.end) > major_size) {
      return refuse(matrix_name, chunk.chunk_idx,
                    own + " outside the matrix's " + std::to_string(major_size) + " " + lines);
    }
    if (chunk.start == chunk.end) continue;
    if (previous != nullptr && chunk.start < previous->end) {
      return refuse(matrix_name, chunk.chunk_idx,
                    own + " overlap or precede chunk " + std::to_string(previous->chunk_idx) +
                        "'s " + lines + " " + range(previous->start, previous->end));
    }
    previous = &chunk;
  }
  // Blobs are fetched by number: two chunks with one number would both get the same blobs.
  std::vector<std::int64_t> numbers(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) numbers[i] = chunks[i].chunk_idx;
  // Sorting puts equal numbers side by side, and adjacent_find reports the smallest duplicated
  // number. Duplicates are looked for only after every range check has passed.
  std::sort(numbers.begin(), numbers.end());
  if (const auto twice = std::adjacent_find(numbers.begin(), numbers.end());
      twice != numbers.end()) {
    return refuse(matrix_name, *twice, "listed twice in the chunk list");
  }
  return Done{};
}

Result<Done> check_chunk_structure(const store::Chunk& chunk, const store::ChunkMeta& meta,
                                   Layout layout, std::string_view matrix_name) {
  // check_chunk_list has made 0 <= start <= end.
  const auto expected = static_cast<std::uint64_t>(meta.end - meta.start) + 1;
  if (chunk.indptr.size() != expected) {
    return refuse(matrix_name, meta.chunk_idx,
                  "indptr has " + std::to_string(chunk.indptr.size()) + " entries for " +
                      lines_of(layout) + " " + range(meta.start, meta.end) + ", expected " +
                      std::to_string(expected));
  }
  // front() and back() are safe because the size matched an expected count of at least 1.
  if (chunk.indptr.front() != 0) {
    return refuse(matrix_name, meta.chunk_idx,
                  "indptr starts at " + std::to_string(chunk.indptr.front()) + ", expected 0");
  }
  // A negative end is tested before it is cast to unsigned for the comparison.
  if (chunk.indptr.back() < 0 ||
      static_cast<std::uint64_t>(chunk.indptr.back()) != chunk.indices.size()) {
    return refuse(matrix_name, meta.chunk_idx,
                  "indptr ends at " + std::to_string(chunk.indptr.back()) +
                      ", expected the chunk's " + std::to_string(chunk.indices.size()) +
                      " entries");
  }
  return Done{};
}

}  // namespace morva::svd_pass
