// The records a pass works on: one chunk-list entry of a stored matrix and one decoded chunk.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace morva::store {

// One chunk of the chosen layout, from the store's chunk list or from a chunk source. Lists of
// them are kept in ascending chunk_idx order.
struct ChunkMeta {
  std::int64_t chunk_idx;  // the chunk's number, used to fetch its blobs
  std::int64_t start;      // first major index (row of a row chunk, column of a column chunk)
  std::int64_t end;        // one past the last major index
  std::int64_t n_nonzero;  // stored entries as listed (NULL read as 0); a planning weight only
};

// The decoded values of a chunk: float64 for a "float64" matrix, float32 for every other dtype.
using Data = std::variant<std::vector<float>, std::vector<double>>;

// A decoded chunk, owned by whoever asked for it. Nothing here relates the three arrays to each
// other or to the chunk's metadata: the pass checks offsets and indices where it uses them.
struct Chunk {
  Data data;
  std::vector<std::int32_t> indices;  // minor index of each entry, counted in the whole matrix
  std::vector<std::int32_t> indptr;   // first entry of each major line, plus the final end
  std::int64_t start;                 // first major index, as the caller passed it
};

}  // namespace morva::store
