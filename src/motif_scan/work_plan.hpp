// How a scan is cut into parallel items: groups of PSSMs (widest first) times ranges of
// sequences, and inside an item, blocks of sequences small enough to stay in a core's cache
// while every PSSM of the group walks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morva::motif_scan {

// Most PSSMs in one item: their scratch and a block of codes stay within a core's L2.
inline constexpr std::size_t kMostPssmsPerItem = 4;
// Items wanted per participant, so that a thread slowed down leaves its share to the others.
inline constexpr std::size_t kItemsPerParticipant = 8;
// A sequence range split off for a thread holds at least this many codes: fewer would cost
// more in scorer set-up than the second thread gains.
inline constexpr std::size_t kLeastRangeCodes = std::size_t{1} << 16;
// Codes in one cache block (the last sequence may take it over) and most sequences in one.
inline constexpr std::size_t kBlockCodes = std::size_t{1} << 16;
inline constexpr std::size_t kMostBlockSequences = 1024;

// The items of a scan: item i takes the PSSMs [g * group_size, (g + 1) * group_size) of the
// work order (fewer in the last group) and the sequences [range_starts[r], range_starts[r + 1]),
// with g = i / ranges() and r = i % ranges(). Every (PSSM, sequence) pair lies in exactly one
// item, and each pair is scored whole by one thread, so the split changes no result.
struct WorkPlan {
  std::size_t group_size = 1;
  std::size_t groups = 0;
  std::vector<std::size_t> range_starts;  // non-empty ranges; the last entry is n_seq

  std::size_t ranges() const { return range_starts.size() - 1; }
  std::size_t items() const { return groups * ranges(); }
};

// The plan for `n_pssm` PSSMs over the sequences of `offsets` (n_seq + 1 entries, n_seq >= 1) on
// `participants` threads. Many PSSMs: groups of up to kMostPssmsPerItem and one range. Few PSSMs
// on several threads: one PSSM per group and the sequences cut, by their codes, into up to
// enough ranges for kItemsPerParticipant items per participant, each of at least
// kLeastRangeCodes codes (a sequence is never cut).
WorkPlan plan_work(std::size_t n_pssm, std::span<const std::uint64_t> offsets,
                   std::size_t participants);

// PSSM indices, widest first. The pool hands out consecutive items in chunks, so taking the
// costliest PSSMs first leaves only cheap ones for the end of the loop, where one thread may
// otherwise finish a heavy chunk alone. Each pair still writes its own result: the order of work
// does not change any of them.
std::vector<std::size_t> widest_first(std::span<const std::uint64_t> widths);

// The end of the cache block that starts at sequence `first` of a range ending at `last`
// (first < last): sequences are added while the block holds fewer than kBlockCodes codes and
// fewer than kMostBlockSequences sequences.
std::size_t block_end(std::span<const std::uint64_t> offsets, std::size_t first, std::size_t last);

}  // namespace morva::motif_scan
