// Sites of every PSSM: the scan's scorer counts the hits of a stretch of windows, and only a
// stretch with hits is walked window by window to read off where they are.
#include "motif_scan/sites.hpp"

#include <algorithm>
#include <string>

#include "motif_scan/blocks.hpp"
#include "motif_scan/window_scorer.hpp"

namespace morva::motif_scan {
namespace {

constexpr std::size_t kStopCheckInterval = 1024;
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

// The sites of one PSSM over every sequence. `total` counts the sites of all PSSMs; a stretch
// whose sites would take it past `max_sites` is only counted.
std::vector<Site> pssm_sites(const ScanInput& input, std::size_t pssm,
                             std::span<const double> block, bool both_strands,
                             std::uint64_t max_sites, std::atomic<std::uint64_t>& total,
                             const std::atomic<bool>& stop) {
  const std::size_t width = input.widths[pssm];
  const double threshold = input.thresholds[pssm];
  std::vector<Strand> strands;
  strands.emplace_back(block, width);
  std::vector<double> reverse;
  if (both_strands) {
    reverse = reverse_complement_block(block, width);
    strands.emplace_back(reverse, width);
  }
  std::vector<Site> sites;
  const std::size_t n_seq = input.seq_offsets.size() - 1;
  for (std::size_t i = 0; i < n_seq; ++i) {
    if (i % kStopCheckInterval == 0 && stop.load(std::memory_order_relaxed)) return sites;
    if (width == 0) throw InternalFailure("window size must be non-zero");
    const std::uint64_t begin = input.seq_offsets[i];
    const std::uint64_t length = input.seq_offsets[i + 1] - begin;
    if (length < width) continue;
    const std::uint8_t* codes = input.seq_codes.data() + begin;
    const std::size_t n_windows = length - width + 1;
    for (std::size_t first = 0; first < n_windows; first += kStretchWindows) {
      if (first > 0 && stop.load(std::memory_order_relaxed)) return sites;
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
  return sites;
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
  std::vector<std::vector<Site>> per_pssm(n_pssm);
  pool.for_each(0, n_pssm, [&](std::size_t pssm) {
    const std::size_t begin = (*blocks)[pssm];
    per_pssm[pssm] =
        pssm_sites(input, pssm, input.pssms.subspan(begin, (*blocks)[pssm + 1] - begin),
                   both_strands, max_sites, total, stop);
  });
  const std::uint64_t count = total.load();
  if (count > max_sites) {
    return Failure::invalid_input("find_sites: the cut-off gives " + std::to_string(count) +
                                  " sites, more than max_sites (" + std::to_string(max_sites) +
                                  ")");
  }
  std::vector<Site> sites;
  sites.reserve(count);
  for (std::vector<Site>& part : per_pssm) {
    sites.insert(sites.end(), part.begin(), part.end());
    std::vector<Site>().swap(part);
  }
  return sites;
}

}  // namespace morva::motif_scan
