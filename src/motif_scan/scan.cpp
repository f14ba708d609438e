// The parallel scan: one item per PSSM, each walking every sequence in order.
#include "motif_scan/scan.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "motif_scan/blocks.hpp"
#include "motif_scan/window_scorer.hpp"

namespace morva::motif_scan {
namespace {

// Sequences between two reads of the stop flag.
constexpr std::size_t kStopCheckInterval = 1024;

// Windows of one sequence between two reads of the stop flag: a few hundred thousand, fewer
// for wide PSSMs, so that a chromosome-long sequence stops within a fraction of a second.
std::size_t windows_per_stop_check(std::size_t width) {
  constexpr std::size_t kMost = std::size_t{1} << 18;
  constexpr std::size_t kLeast = std::size_t{1} << 12;
  constexpr std::size_t kPositions = std::size_t{1} << 24;  // window positions summed per stretch
  return std::clamp(kPositions / width, kLeast, kMost);
}

// PSSM indices, widest first. The pool hands out consecutive items in chunks, so taking the
// costliest PSSMs first leaves only cheap ones for the end of the loop, where one thread may
// otherwise finish a heavy chunk alone. Each PSSM still writes its own row: the order of work
// does not change any result.
std::vector<std::size_t> widest_first(std::span<const std::uint64_t> widths) {
  std::vector<std::size_t> order(widths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return widths[a] > widths[b]; });
  return order;
}

std::size_t sequence_count(const ScanInput& input) {
  return input.seq_offsets.empty() ? 0 : input.seq_offsets.size() - 1;
}

// validate() has refused bad offsets already; this keeps a scan called without it from reading
// outside `seq_codes`, once for all items instead of once per pair.
void check_offsets(std::span<const std::uint64_t> offsets, std::size_t n_codes) {
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] > n_codes) fail_index(offsets[i], n_codes + 1);
    if (i > 0 && offsets[i] < offsets[i - 1]) {
      throw InternalFailure("sequence " + std::to_string(i - 1) + " ends at " +
                            std::to_string(offsets[i]) + " before its start " +
                            std::to_string(offsets[i - 1]));
    }
  }
}

std::int32_t saturated_count(std::uint64_t hits) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(hits < kMax ? hits : kMax);
}

// Scans PSSM `pssm` against every sequence into its rows of the two result buffers.
void scan_pssm(const ScanInput& input, std::size_t pssm, std::span<const double> block,
               ScorePath path, Pruning pruning, const std::atomic<bool>& stop,
               std::span<float> best_row, std::span<std::int32_t> hits_row) {
  const std::size_t width = input.widths[pssm];
  const double threshold = input.thresholds[pssm];
  WindowScorer scorer(block, width, path, pruning);
  for (std::size_t i = 0; i < best_row.size(); ++i) {
    if (i % kStopCheckInterval == 0 && stop.load(std::memory_order_relaxed)) return;
    if (width == 0) throw InternalFailure("window size must be non-zero");
    const std::uint64_t start = input.seq_offsets[i];
    const std::uint64_t length = input.seq_offsets[i + 1] - start;
    if (length < width) continue;
    const std::span<const std::uint8_t> codes = input.seq_codes.subspan(start, length);
    // A long sequence is scored in stretches of windows with a look at the stop flag between
    // them; the maximum and the count do not depend on how the windows are split.
    const std::size_t n_windows = length - width + 1;
    const std::size_t stretch = windows_per_stop_check(width);
    WindowStats stats;
    for (std::size_t first = 0; first < n_windows; first += stretch) {
      if (first > 0 && stop.load(std::memory_order_relaxed)) return;
      const std::size_t count = std::min(stretch, n_windows - first);
      merge(stats, scorer.score(codes.subspan(first, count + width - 1), threshold));
    }
    if (stats.best > -std::numeric_limits<double>::infinity()) {
      best_row[i] = static_cast<float>(stats.best);
    }
    hits_row[i] = saturated_count(stats.hits);
  }
}

}  // namespace

void scan(const ScanInput& input, threads::Pool& pool, const std::atomic<bool>& stop,
          std::span<float> best, std::span<std::int32_t> hits, Pruning pruning,
          std::optional<ScorePath> path) {
  const std::size_t n_pssm = input.widths.size();
  const std::size_t n_seq = sequence_count(input);
  std::size_t n_results = 0;
  check(!__builtin_mul_overflow(n_pssm, n_seq, &n_results) && best.size() == n_results &&
            hits.size() == n_results,
        "scan_motifs_fwd: result buffers do not match the PSSM and sequence counts");
  if (n_results == 0) return;

  const auto blocks = block_offsets(input.widths);
  check(blocks && blocks->back() <= input.pssms.size() && input.thresholds.size() >= n_pssm,
        "scan_motifs_fwd: pssms or thresholds do not match widths");
  check_offsets(input.seq_offsets, input.seq_codes.size());

  const ScorePath chosen = path.value_or(fastest_path());
  check(chosen == ScorePath::kPortable || cpu_has_avx2(), "scan: this CPU has no AVX2");
  const std::vector<std::size_t> order = widest_first(input.widths);
  pool.for_each(0, n_pssm, [&](std::size_t item) {
    const std::size_t pssm = order[item];
    const std::size_t begin = (*blocks)[pssm];
    scan_pssm(input, pssm, input.pssms.subspan(begin, (*blocks)[pssm + 1] - begin), chosen, pruning,
              stop, best.subspan(pssm * n_seq, n_seq), hits.subspan(pssm * n_seq, n_seq));
  });
}

}  // namespace morva::motif_scan
