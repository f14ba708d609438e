// Planning of one sparse pass: which chunks hold anything wanted, how the minor dimension is cut
// into cache-sized blocks, which output rows each block or chunk owns, and how chunks are grouped
// into batches of bounded memory. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "store/chunk.hpp"
#include "svd_pass/layout_rule.hpp"

namespace morva::svd_pass {

using store::ChunkMeta;

// Minor indices per block and the number of blocks covering a minor size m.
struct Blocks {
  std::size_t size;
  std::size_t count;
};

// The block size for minor size `minor_size`, `k` dense columns and `threads` threads: the
// request when it is not 0, else as many dense rows as fit in 256 KiB but no more than about a
// quarter of m per thread. count = ceil(m / size), at least 1.
Blocks block_rows(std::uint64_t minor_size, std::uint64_t k, std::uint64_t threads,
                  std::uint64_t requested);

// One byte per major index, 1 when kept; empty when nothing is excluded (no mask).
using KeepMask = std::vector<std::uint8_t>;

// kept(i) for i in [0, size): the mask of `map` (kept when >= 0), or every index kept when `map`
// is absent. Empty when every index is kept.
KeepMask keep_mask(std::optional<std::span<const std::int32_t>> map, std::size_t size);

// The chunks worth reading, in order: all of them without a mask, else those with at least one
// kept major index in [start, end). A start at or beyond the major size (reached before a kept
// index) is an internal failure.
std::vector<ChunkMeta> filter_chunks(std::span<const ChunkMeta> chunks, const KeepMask& mask);

// cnt[i] = indices below i that are kept (cnt has size + 1 elements); `map` absent keeps all.
std::vector<std::uint64_t> kept_prefix(std::optional<std::span<const std::int32_t>> map,
                                       std::size_t size);

// A half-open range of output rows.
struct RowRange {
  std::uint64_t lo;
  std::uint64_t hi;
};

// "owner-computes": block b owns [cnt_minor[lo], cnt_minor[hi]) for its minor range [lo, hi).
std::vector<RowRange> block_partition(std::span<const std::uint64_t> cnt_minor, Blocks blocks);

// "owned": each chunk owns [cnt_major[start], cnt_major[end]). Ranges must ascend without
// overlap and stay within `out_rows`; otherwise an internal failure.
std::vector<RowRange> chunk_partition(std::span<const std::uint64_t> cnt_major,
                                      std::span<const ChunkMeta> chunks, std::uint64_t out_rows);

// Bucketed entries a batch may hold: batch_bytes / 16; when batch_bytes is 0, an eighth of the
// `stored_entries` entries' decoded bytes (8 each) clamped to [8, 512] MiB, divided by 16.
std::uint64_t entry_budget(std::uint64_t batch_bytes, std::uint64_t stored_entries);

// A run of consecutive chunks [begin, end) of the chunk list.
struct Batch {
  std::size_t begin;
  std::size_t end;
};

// Consecutive runs of the chunk list. A run is closed before a chunk when it already holds at
// least max(min_chunks, 1) chunks and the chunk's weight (n_nonzero, negative counted as 0)
// would take its total above `budget`.
std::vector<Batch> split_batches(std::span<const ChunkMeta> chunks, std::uint64_t budget,
                                 std::uint64_t min_chunks);

// As split_batches, but every run except the last holds a multiple of max(group, 1) chunks, so
// that a batch read by `group` threads keeps them all busy: a run that would go over the budget
// is cut back to its last multiple (which may itself be over the budget when a group of chunks
// is).
std::vector<Batch> split_even_batches(std::span<const ChunkMeta> chunks, std::uint64_t budget,
                                      std::uint64_t group);

// How the output is shared between threads, from mode and layout.
enum class Mode { kXb, kXty };
enum class Strategy { kOwned, kOwnerComputes };

// "owned" when output rows follow the chunks' major dimension (xb on CSR, xty on CSC).
Strategy strategy_for(Mode mode, Layout layout);

}  // namespace morva::svd_pass
