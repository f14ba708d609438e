// The parallel scan: items of a few PSSMs times a range of sequences (see WorkPlan).
#include "motif_scan/scan.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "motif_scan/blocks.hpp"
#include "motif_scan/window_scorer.hpp"
#include "motif_scan/work_plan.hpp"

namespace morva::motif_scan {
namespace {

// Windows of one sequence between two reads of the stop flag: a few hundred thousand, fewer
// for wide PSSMs, so that a chromosome-long sequence stops within a fraction of a second.
std::size_t windows_per_stop_check(std::size_t width) {
  constexpr std::size_t kMost = std::size_t{1} << 18;
  constexpr std::size_t kLeast = std::size_t{1} << 12;
  constexpr std::size_t kPositions = std::size_t{1} << 24;  // window positions summed per stretch
  return std::clamp(kPositions / width, kLeast, kMost);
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

// The best score and hit count of one (PSSM, sequence) pair into `best` and `hits`. Returns false,
// leaving both as they were, when `stop` is seen between stretches of a long sequence.
bool scan_pair(WindowScorer& scorer, std::size_t width, double threshold,
               std::span<const std::uint8_t> codes, const std::atomic<bool>& stop, float& best,
               std::int32_t& hits) {
  if (width == 0) throw InternalFailure("window size must be non-zero");
  if (codes.size() < width) return true;
  // A long sequence is scored in stretches of windows with a look at the stop flag between
  // them; the maximum and the count do not depend on how the windows are split.
  const std::size_t n_windows = codes.size() - width + 1;
  const std::size_t stretch = windows_per_stop_check(width);
  WindowStats stats;
  for (std::size_t first = 0; first < n_windows; first += stretch) {
    if (first > 0 && stop.load(std::memory_order_relaxed)) return false;
    const std::size_t count = std::min(stretch, n_windows - first);
    merge(stats, scorer.score(codes.subspan(first, count + width - 1), threshold));
  }
  if (stats.best > -std::numeric_limits<double>::infinity()) best = static_cast<float>(stats.best);
  hits = saturated_count(stats.hits);
  return true;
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
  const WorkPlan plan = plan_work(n_pssm, input.seq_offsets, pool.workers());
  pool.for_each(0, plan.items(), [&](std::size_t item) {
    const std::size_t group = item / plan.ranges();
    const std::size_t range = item % plan.ranges();
    const std::size_t first_pssm = group * plan.group_size;
    const std::size_t end_pssm = std::min(first_pssm + plan.group_size, n_pssm);
    std::vector<WindowScorer> scorers;
    scorers.reserve(end_pssm - first_pssm);
    for (std::size_t k = first_pssm; k < end_pssm; ++k) {
      const std::size_t begin = (*blocks)[order[k]];
      scorers.emplace_back(input.pssms.subspan(begin, (*blocks)[order[k] + 1] - begin),
                           input.widths[order[k]], chosen, pruning);
    }
    // Block by block, every PSSM of the group walks the same codes while they are in cache.
    const std::size_t last_seq = plan.range_starts[range + 1];
    for (std::size_t seq = plan.range_starts[range]; seq < last_seq;) {
      const std::size_t end_seq = block_end(input.seq_offsets, seq, last_seq);
      for (std::size_t k = first_pssm; k < end_pssm; ++k) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::size_t pssm = order[k];
        for (std::size_t i = seq; i < end_seq; ++i) {
          const std::uint64_t start = input.seq_offsets[i];
          const auto codes = input.seq_codes.subspan(start, input.seq_offsets[i + 1] - start);
          if (!scan_pair(scorers[k - first_pssm], input.widths[pssm], input.thresholds[pssm], codes,
                         stop, best[pssm * n_seq + i], hits[pssm * n_seq + i])) {
            return;
          }
        }
      }
      seq = end_seq;
    }
  });
}

}  // namespace morva::motif_scan
