// Motif sites: the windows at or above each PSSM's cut-off, on the forward strand and, on request,
// on the reverse strand, with their scores. The scan's window scoring finds the (PSSM, sequence)
// pairs that hold a site; only those are walked window by window.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "motif_scan/scan.hpp"
#include "threads/pool.hpp"

namespace morva::motif_scan {

// One window at or above its PSSM's cut-off. A reverse-strand site is a window of the reverse
// complement of the PSSM read forward: it covers the same forward positions [start, start + w).
struct Site {
  std::uint64_t pssm = 0;
  std::uint64_t sequence = 0;
  std::uint64_t start = 0;
  std::uint8_t reverse = 0;  // 1 on the reverse strand
  double score = 0.0;
};

// The block (rows A, C, G, T, N; `width` columns) of the reverse complement of a PSSM: column j
// is column width - 1 - j of `block` with A and T, C and G swapped; N stays N.
std::vector<double> reverse_complement_block(std::span<const double> block, std::size_t width);

// The sites of every PSSM in `input` (which must have passed validate()), ordered by PSSM,
// sequence, start and strand (forward first): the same list for every pool size. A window's
// score is the scan's float64 sum in position order, so a window is a site exactly when
// scan_motifs_fwd counts it as a hit. Every site is counted; sites are kept only while the count
// stays within `max_sites`, so memory is bounded by min(sites, max_sites) plus one sequence's
// sites per thread. Returns the failure "find_sites: the cut-off gives {count} sites, more than
// max_sites ({max_sites})" when the count exceeds `max_sites`. Reads `stop` every 1,024
// sequences of a PSSM and between stretches of a long sequence; when it is set the result is
// incomplete and must be dropped.
Result<std::vector<Site>> find_sites(const ScanInput& input, bool both_strands,
                                     std::uint64_t max_sites, threads::Pool& pool,
                                     const std::atomic<bool>& stop);

}  // namespace morva::motif_scan
