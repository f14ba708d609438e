// Forward PSSM scan: up-front checks of the flat inputs and the parallel scan over PSSMs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "common/errors.hpp"
#include "motif_scan/window_scorer.hpp"
#include "threads/pool.hpp"

namespace morva::motif_scan {

// The flat inputs of one scan. Blocks of `pssms` follow each other in `widths` order; block p
// holds 5 x widths[p] values row-major, rows A, C, G, T and the N row. Sequence i is
// seq_codes[seq_offsets[i], seq_offsets[i + 1]), coded 0..=4 for A, C, G, T, N.
struct ScanInput {
  std::span<const double> pssms;
  std::span<const std::uint64_t> widths;
  std::span<const double> thresholds;
  std::span<const std::uint8_t> seq_codes;
  std::span<const std::uint64_t> seq_offsets;
};

// Checks, in this order, that the arrays are long enough for `widths` and that the last offset
// lies within `seq_codes` (one size-mismatch message), that every byte of `seq_codes` is at most
// 4, and that the offsets are non-decreasing and each within `seq_codes`. Extra values beyond
// what the widths and offsets need are accepted. Widths of 0 are not refused here.
Result<Done> validate(const ScanInput& input);

// Scans every PSSM against every sequence into the row-major (n_pssm x n_seq) buffers `best`
// and `hits`, which the caller pre-filled with NaN and 0. For each pair: hits = number of
// windows whose float64 score is >= the threshold (saturating at INT32_MAX, which only a
// sequence of over 2^31 bases could reach), best = highest window score rounded to float32
// (left NaN when the sequence is shorter than the PSSM or no window scores above -inf). The
// parallel items are a few PSSMs times a range of sequences (see WorkPlan); each pair is scored
// whole by one thread. Reads `stop` every 1,024 sequences of a PSSM, and every few hundred
// thousand windows inside a long sequence, and returns when it is set. Expects `input` to have
// passed validate(); anything else throws InternalFailure, as does a PSSM of width 0 that meets
// a sequence. `pruning` and `path` change the speed only, never a bit of the results; the
// default path is the fastest this CPU runs.
void scan(const ScanInput& input, threads::Pool& pool, const std::atomic<bool>& stop,
          std::span<float> best, std::span<std::int32_t> hits, Pruning pruning = Pruning::kOn,
          std::optional<ScorePath> path = std::nullopt);

}  // namespace morva::motif_scan
