// The entries of one decoded chunk reordered by minor block (a stable counting sort), so that
// the multiply touches the dense rows of one block at a time. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/chunk.hpp"
#include "svd_pass/planning.hpp"

namespace morva::svd_pass {

// One chunk's entries, grouped by minor block; within a block in ascending major order and,
// within a line, in stored order. Arrays are resized for every chunk and keep their capacity.
struct Bucketed {
  std::vector<std::int32_t> major;  // global major index (chunk start + line number)
  std::vector<std::int32_t> minor;  // minor index
  std::vector<double> value;        // the stored value, 32-bit values widened exactly
  // starts[b]: position of block b's first entry; starts[n_blocks]: number of entries.
  std::vector<std::uint64_t> starts;
  bool is_f32 = false;  // the chunk held 32-bit floats (picks the TF-IDF precision)
};

// Per-thread scratch of bucket: the next free position of each block.
struct Scratch {
  std::vector<std::uint64_t> cursor;
};

// Fills `out` with the entries of the kept lines of `chunk` (all lines when `mask` is empty;
// line l has major index chunk.start + l). Offsets outside indices or data, decreasing offsets,
// minor indices outside [0, blocks.size * blocks.count), major indices outside the mask or the
// 32-bit range: internal failure.
void bucket(const store::Chunk& chunk, Blocks blocks, Scratch& scratch, Bucketed& out,
            const KeepMask& mask);

}  // namespace morva::svd_pass
