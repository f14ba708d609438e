// Sites of every PSSM: the scan's scorer counts the hits of a stretch of windows, and only a
// stretch with hits is walked window by window to read off where they are.
#include "motif_scan/sites.hpp"

#include <algorithm>
#include <string>

#include "motif_scan/blocks.hpp"
#include "motif_scan/window_scorer.hpp"
#include "motif_scan/work_plan.hpp"

namespace morva::motif_scan {
namespace {

// Windows per stretch of a long sequence between two reads of the stop flag.
constexpr std::size_t kStretchWindows = std::size_t{1} << 16;

// A position-major copy of a block, scored one window at a time in position order: the same
// additions, in the same order, as every path of the scan.
class WindowTable {
 public:
  WindowTable(std::span<const double> block, std::size_t width)
      : width_(width), table_(block.size()) {
    for (std::size_t row = 0; row < kTableStride; ++row) {
      for (std::size_t j = 0; j < width; ++j)
        table_[j * kTableStride + row] = block[row * width + j];
    }
  }
  double score(const std::uint8_t* window) const {
    double sum = 0.0;
    for (std::size_t j = 0; j < width_; ++j) {
      sum += table_[j * kTableStride + std::min<std::size_t>(window[j], 4)];
    }
    return sum;
  }

 private:
  std::size_t width_;
  std::vector<double> table_;
};

// One strand of one PSSM: the scan's scorer to count hits and the table to place them.
struct Strand {
  Strand(std::span<const double> block, std::size_t width)
      : scorer(block, width, fastest_path()), table(block, width) {}
  WindowScorer scorer;
  WindowTable table;
};

// One PSSM's strands: forward and, on request, reverse.
std::vector<Strand> pssm_strands(std::span<const double> block, std::size_t width,
                                 bool both_strands) {
  std::vector<Strand> strands;
  strands.reserve(2);
  strands.emplace_back(block, width);
  if (both_strands) {
    const std::vector<double> reverse = reverse_complement_block(block, width);
    strands.emplace_back(reverse, width);
  }
  return strands;
}

// The sites of one PSSM over the sequences [first_seq, end_seq), appended to `sites`. `total`
// counts the sites of all PSSMs; a stretch whose sites would take it past `max_sites` is only
// counted. Returns false when `stop` was seen.
bool pssm_sites(const ScanInput& input, std::size_t pssm, std::vector<Strand>& strands,
                std::size_t first_seq, std::size_t end_seq, std::uint64_t max_sites,
                std::atomic<std::uint64_t>& total, const std::atomic<bool>& stop,
                std::vector<Site>& sites) {
  const std::size_t width = input.widths[pssm];
  const double threshold = input.thresholds[pssm];
  if (stop.load(std::memory_order_relaxed)) return false;
  for (std::size_t i = first_seq; i < end_seq; ++i) {
    if (width == 0) throw InternalFailure("window size must be non-zero");
    const std::uint64_t begin = input.seq_offsets[i];
    const std::uint64_t length = input.seq_offsets[i + 1] - begin;
    if (length < width) continue;
    const std::uint8_t* codes = input.seq_codes.data() + begin;
    const std::size_t n_windows = length - width + 1;
    for (std::size_t first = 0; first < n_windows; first += kStretchWindows) {
      if (first > 0 && stop.load(std::memory_order_relaxed)) return false;
      const std::size_t count = std::min(kStretchWindows, n_windows - first);
      const std::span<const std::uint8_t> stretch(codes + first, count + width - 1);
      std::uint64_t found = 0;
      for (Strand& strand : strands) found += strand.scorer.count_hits(stretch, threshold);
      if (found == 0) continue;
      if (total.fetch_add(found, std::memory_order_relaxed) + found > max_sites) continue;
      const std::size_t before = sites.size();
      for (std::size_t start = first; start < first + count; ++start) {
        for (std::size_t s = 0; s < strands.size(); ++s) {
          const double score = strands[s].table.score(codes + start);
          if (score >= threshold) {
            sites.push_back({pssm, i, start, static_cast<std::uint8_t>(s), score});
          }
        }
      }
      check(sites.size() - before == found, "find_sites: sites and the scan's hit count differ");
    }
  }
  return true;
}

}  // namespace

std::vector<double> reverse_complement_block(std::span<const double> block, std::size_t width) {
  check(block.size() == kBlockRows * width, "reverse complement: block size does not match width");
  constexpr std::size_t kComplementRow[kBlockRows] = {3, 2, 1, 0, 4};
  std::vector<double> reverse(block.size());
  for (std::size_t row = 0; row < kBlockRows; ++row) {
    for (std::size_t j = 0; j < width; ++j) {
      reverse[row * width + j] = block[kComplementRow[row] * width + (width - 1 - j)];
    }
  }
  return reverse;
}

Result<std::vector<Site>> find_sites(const ScanInput& input, bool both_strands,
                                     std::uint64_t max_sites, threads::Pool& pool,
                                     const std::atomic<bool>& stop) {
  const std::size_t n_pssm = input.widths.size();
  if (input.seq_offsets.size() < 2 || n_pssm == 0) return std::vector<Site>{};
  const auto blocks = block_offsets(input.widths);
  check(blocks && blocks->back() <= input.pssms.size() && input.thresholds.size() >= n_pssm,
        "find_sites: pssms or thresholds do not match widths");
  for (std::size_t i = 0; i < input.seq_offsets.size(); ++i) {
    if (input.seq_offsets[i] > input.seq_codes.size()) {
      fail_index(input.seq_offsets[i], input.seq_codes.size() + 1);
    }
    check(i == 0 || input.seq_offsets[i] >= input.seq_offsets[i - 1],
          "find_sites: sequence offsets decrease");
  }

  std::atomic<std::uint64_t> total{0};
  // The sites of PSSM p in sequence range r go to parts[p * ranges + r]; joined in that order,
  // they are ordered by PSSM, sequence, start and strand whatever thread found them.
  const std::vector<std::size_t> order = widest_first(input.widths);
  const WorkPlan plan = plan_work(n_pssm, input.seq_offsets, pool.workers());
  std::vector<std::vector<Site>> parts(n_pssm * plan.ranges());
  pool.for_each(0, plan.items(), [&](std::size_t item) {
    const std::size_t range = item % plan.ranges();
    const std::size_t first_pssm = item / plan.ranges() * plan.group_size;
    const std::size_t end_pssm = std::min(first_pssm + plan.group_size, n_pssm);
    std::vector<std::vector<Strand>> strands;
    strands.reserve(end_pssm - first_pssm);
    for (std::size_t k = first_pssm; k < end_pssm; ++k) {
      const std::size_t begin = (*blocks)[order[k]];
      strands.push_back(pssm_strands(input.pssms.subspan(begin, (*blocks)[order[k] + 1] - begin),
                                     input.widths[order[k]], both_strands));
    }
    // Block by block, every PSSM of the group walks the same codes while they are in cache.
    const std::size_t last_seq = plan.range_starts[range + 1];
    for (std::size_t seq = plan.range_starts[range]; seq < last_seq;) {
      const std::size_t end_seq = block_end(input.seq_offsets, seq, last_seq);
      for (std::size_t k = first_pssm; k < end_pssm; ++k) {
        const std::size_t pssm = order[k];
        if (!pssm_sites(input, pssm, strands[k - first_pssm], seq, end_seq, max_sites, total, stop,
                        parts[pssm * plan.ranges() + range])) {
          return;
        }
      }
      seq = end_seq;
    }
  });
  const std::uint64_t count = total.load();
  if (count > max_sites) {
    return Failure::invalid_input("find_sites: the cut-off gives " + std::to_string(count) +
                                  " sites, more than max_sites (" + std::to_string(max_sites) +
                                  ")");
  }
  std::vector<Site> sites;
  sites.reserve(count);
  for (std::vector<Site>& part : parts) {
    sites.insert(sites.end(), part.begin(), part.end());
    std::vector<Site>().swap(part);
  }
  return sites;
}

}  // namespace morva::motif_scan
