/*
 * Plans one sparse pass from chunk metadata. It sizes blocks of the minor dimension and turns an
 * int32 selection map into a keep mask and a prefix count of kept indices. It drops chunks holding
 * no kept index and gives each block or chunk the half-open range of output rows it owns. The
 * counts from kept_prefix are what block_partition and chunk_partition index, so kept index i
 * lands at output row cnt[i]. Chunks are then grouped into batches under an entry budget, either
 * freely or in multiples of a thread group, and strategy_for picks which of the two partitions a
 * pass uses.
 */
#include "svd_pass/planning.hpp"

#include <algorithm>
#include <string>

namespace morva::svd_pass {
namespace {

// Rounds up without forming a + b - 1, which could overflow; b must not be 0. Example:
// ceil_div(10, 4) = 2 + 1 = 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

Blocks block_rows(std::uint64_t minor_size, std::uint64_t k, std::uint64_t threads,
                  std::uint64_t requested) {
  std::uint64_t size = requested;
  if (size == 0) {
    // Dense rows of one block stay within a per-core cache, with about four blocks per thread
    // so that stealing can even out the load.
    constexpr std::uint64_t kCacheBytes = 262144;
    // One dense row is k doubles; k = 0 is taken as 1, so the division below never divides by
    // zero.
    const std::uint64_t row_bytes = 8 * std::max<std::uint64_t>(k, 1);
    // When a single row is larger than the cache, the cap falls to 1 row per block rather than 0.
    // Example: k = 64 gives 512-byte rows and a cap of 512 rows.
    const std::uint64_t cap =
        std::max<std::uint64_t>(row_bytes > kCacheBytes ? 0 : kCacheBytes / row_bytes, 1);
    // Example: minor_size 10000 on 8 threads wants ceil(10000 / 32) = 313 rows; with the 512-row
    // cap above, the size stays 313.
    const std::uint64_t want =
        std::max<std::uint64_t>(ceil_div(minor_size, 4 * std::max<std::uint64_t>(threads, 1)), 1);
    size = std::min(want, cap);
  }
  // A requested size is used as given. A minor_size of 0 still yields one empty block. Example:
  // 10000 / 313 rounds up to 32 blocks.
  const std::uint64_t count = std::max<std::uint64_t>(ceil_div(minor_size, size), 1);
  return {static_cast<std::size_t>(size), static_cast<std::size_t>(count)};
}

KeepMask keep_mask(std::optional<std::span<const std::int32_t>> map, std::size_t size) {
  if (!map) return {};
  const auto values = *map;
  // A map shorter than size is reported through fail_index before any of its elements is read.
  if (values.size() < size) fail_index(values.size(), values.size());
  const auto excluded =
      std::any_of(values.begin(), values.begin() + size, [](std::int32_t v) { return v < 0; });
  // With no negative entry, every index is kept, and the empty mask stands for that so callers can
  // skip masking.
  if (!excluded) return {};
  KeepMask mask(size);
  for (std::size_t i = 0; i < size; ++i) mask[i] = values[i] >= 0 ? 1 : 0;
  return mask;
}

std::vector<ChunkMeta> filter_chunks(std::span<const ChunkMeta> chunks, const KeepMask& mask) {
  // An empty mask means every index is kept, so every chunk is copied in order.
  if (mask.empty()) return {chunks.begin(), chunks.end()};
  std::vector<ChunkMeta> kept;
  for (const ChunkMeta& chunk : chunks) {
    // Stops at the first kept index. Bounds are checked only for the indices actually scanned, so
    // a chunk is dropped only after its whole range has been checked.
    for (std::int64_t i = chunk.start; i < chunk.end; ++i) {
      if (i < 0 || static_cast<std::uint64_t>(i) >= mask.size()) {
        throw InternalFailure("chunk " + std::to_string(chunk.chunk_idx) + ": major index " +
                              std::to_string(i) + " out of range for length " +
                              std::to_string(mask.size()));
      }
      if (mask[static_cast<std::size_t>(i)] != 0) {
        kept.push_back(chunk);
        break;
      }
    }
  }
  return kept;
}

std::vector<std::uint64_t> kept_prefix(std::optional<std::span<const std::int32_t>> map,
                                       std::size_t size) {
  // cnt[0] is 0, and cnt[i + 1] - cnt[i] is 1 exactly when index i is kept. Example: map {3, -1,
  // 0} gives {0, 1, 1, 2}.
  std::vector<std::uint64_t> cnt(size + 1);
  if (map && map->size() < size) fail_index(map->size(), map->size());
  for (std::size_t i = 0; i < size; ++i) {
    cnt[i + 1] = cnt[i] + ((!map || (*map)[i] >= 0) ? 1 : 0);
  }
  return cnt;
}

std::vector<RowRange> block_partition(std::span<const std::uint64_t> cnt_minor, Blocks blocks) {
  // cnt_minor holds m + 1 counts, as kept_prefix builds them.
  const std::size_t m = cnt_minor.size() - 1;
  std::vector<RowRange> ranges(blocks.count);
  for (std::size_t b = 0; b < blocks.count; ++b) {
    // Both ends are clamped to m, so a block past the end gets an empty range at the top. Example:
    // m 10, size 4, count 3 gives minor ranges [0,4), [4,8) and [8,10), each mapped through the
    // counts.
    const std::size_t lo = std::min(b * blocks.size, m);
    const std::size_t hi = std::min(lo + blocks.size, m);
    ranges[b] = {cnt_minor[lo], cnt_minor[hi]};
  }
  return ranges;
}

std::vector<RowRange> chunk_partition(std::span<const std::uint64_t> cnt_major,
                                      std::span<const ChunkMeta> chunks, std::uint64_t out_rows) {
  std::vector<RowRange> ranges;
  ranges.reserve(chunks.size());
  std::uint64_t previous_end = 0;
  // Negative chunk bounds go to fail_index, and checked_at rejects a bound past the end of
  // cnt_major.
  const auto at = [&](std::int64_t index) {
    if (index < 0) fail_index(static_cast<std::size_t>(index), cnt_major.size());
    return checked_at(cnt_major, static_cast<std::size_t>(index));
  };
  for (const ChunkMeta& chunk : chunks) {
    const RowRange range{at(chunk.start), at(chunk.end)};
    // Each range must start at or after the previous chunk's end, so owned ranges never overlap
    // and a thread writing its chunk's rows touches no other chunk's rows.
    if (range.lo < previous_end || range.hi < range.lo || range.hi > out_rows) {
      throw InternalFailure("chunk " + std::to_string(chunk.chunk_idx) + " owns output rows [" +
                            std::to_string(range.lo) + ", " + std::to_string(range.hi) +
                            "), after row " + std::to_string(previous_end) + " of " +
                            std::to_string(out_rows));
    }
    previous_end = range.hi;
    ranges.push_back(range);
  }
  return ranges;
}

std::uint64_t entry_budget(std::uint64_t batch_bytes, std::uint64_t stored_entries) {
  // A bucketed entry takes at most 16 bytes: output and dense row (4 + 4) and the value (4 or 8).
  constexpr std::uint64_t kEntryBytes = 16;
  // An explicit byte size wins. Example: 64 MiB / 16 gives 4194304 entries.
  if (batch_bytes != 0) return batch_bytes / kEntryBytes;
  // An eighth of the stored entries' decoded bytes (a 4-byte value and a 4-byte index each):
  // bucketed batches then stay a small part of what a caller holding the matrix would need,
  // however large the store. Smaller batches cost no time (the additions into each output row
  // keep their order), but below a few MiB the per-batch work dominates.
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // Eight decoded bytes per entry divided by eight is the entry count itself, capped only so that
  // huge counts stay bounded. Example: 100 million entries gives 100 MB, which lies inside [8,
  // 512] MiB, so the budget is 6250000 entries.
  const std::uint64_t eighth = stored_entries > UINT64_MAX / 8 ? UINT64_MAX / 8 : stored_entries;
  return std::clamp(eighth, 8 * kMiB, 512 * kMiB) / kEntryBytes;
}

std::vector<Batch> split_batches(std::span<const ChunkMeta> chunks, std::uint64_t budget,
                                 std::uint64_t min_chunks) {
  // A min_chunks of 0 is treated as 1, so each batch holds at least one chunk, even when that
  // chunk alone is over the budget.
  const std::uint64_t minimum = std::max<std::uint64_t>(min_chunks, 1);
  std::vector<Batch> batches;
  std::size_t begin = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // A negative n_nonzero weighs 0.
    const auto weight = static_cast<std::uint64_t>(std::max<std::int64_t>(chunks[i].n_nonzero, 0));
    // total + weight > budget, without overflow.
    if (i - begin >= minimum && (total > budget || weight > budget - total)) {
      batches.push_back({begin, i});
      begin = i;
      total = 0;
    }
    // The sum saturates at UINT64_MAX, so the next check closes the run instead of wrapping
    // around.
    total = weight > UINT64_MAX - total ? UINT64_MAX : total + weight;
  }
  // The last run may hold fewer than the minimum. An empty chunk list gives no batches.
  if (begin < chunks.size()) batches.push_back({begin, chunks.size()});
  return batches;
}

std::vector<Batch> split_even_batches(std::span<const ChunkMeta> chunks, std::uint64_t budget,
                                      std::uint64_t group) {
  const std::uint64_t g = std::max<std::uint64_t>(group, 1);
  std::vector<Batch> batches;
  std::size_t begin = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks.size();) {
    const auto weight = static_cast<std::uint64_t>(std::max<std::int64_t>(chunks[i].n_nonzero, 0));
    if (i - begin >= g && (total > budget || weight > budget - total)) {
      // Cuts back to the last multiple of g, and the chunks after the cut are counted again in the
      // next run. Because i - begin >= g, the cut always lies past begin, so the loop advances.
      // Example: g 4 with the budget crossed at begin + 10 cuts at begin + 8.
      const std::size_t cut = begin + static_cast<std::size_t>((i - begin) / g * g);
      batches.push_back({begin, cut});
      begin = cut;
      i = cut;
      total = 0;
      continue;
    }
    total = weight > UINT64_MAX - total ? UINT64_MAX : total + weight;
    ++i;
  }
  if (begin < chunks.size()) batches.push_back({begin, chunks.size()});
  return batches;
}

Strategy strategy_for(Mode mode, Layout layout) {
  // The pass is owned for xb on CSR and for xty on CSC; the other two pairs make blocks own the
  // output rows.
  const bool rows_follow_chunks = (mode == Mode::kXb) == (layout == Layout::kCsr);
  return rows_follow_chunks ? Strategy::kOwned : Strategy::kOwnerComputes;
}

}  // namespace morva::svd_pass
