// Up-front checks of a scan's flat inputs, so that no bad size or offset reaches the scan.
#include <algorithm>

#include "motif_scan/blocks.hpp"
#include "motif_scan/scan.hpp"

namespace morva::motif_scan {
namespace {

constexpr const char* kSizeMismatch =
    "scan_motifs_fwd: pssms, thresholds or seq_offsets do not match widths and seq_codes";
constexpr const char* kBadCode = "scan_motifs_fwd: seq_codes must be 0..=4 (A, C, G, T, N)";
constexpr const char* kBadOffsets =
    "scan_motifs_fwd: seq_offsets must be non-decreasing and at most the length of seq_codes";

bool sizes_match(const ScanInput& input) {
  const auto offsets = block_offsets(input.widths);
  if (!offsets || input.pssms.size() < offsets->back()) return false;
  if (input.thresholds.size() < input.widths.size()) return false;
  return input.seq_offsets.empty() || input.seq_offsets.back() <= input.seq_codes.size();
}

// A running maximum rather than an early exit: the loop vectorises and the whole buffer is read
// anyway when the codes are valid, which is the common case.
bool codes_valid(std::span<const std::uint8_t> codes) {
  std::uint8_t highest = 0;
  for (const std::uint8_t code : codes) highest = std::max(highest, code);
  return highest <= 4;
}

bool offsets_valid(std::span<const std::uint64_t> offsets, std::size_t n_codes) {
  std::uint64_t previous = 0;
  for (const std::uint64_t offset : offsets) {
    if (offset < previous || offset > n_codes) return false;
    previous = offset;
  }
  return true;
}

}  // namespace

Result<Done> validate(const ScanInput& input) {
  if (!sizes_match(input)) return Failure::invalid_input(kSizeMismatch);
  if (!codes_valid(input.seq_codes)) return Failure::invalid_input(kBadCode);
  if (!offsets_valid(input.seq_offsets, input.seq_codes.size())) {
    return Failure::invalid_input(kBadOffsets);
  }
  return Done{};
}

}  // namespace morva::motif_scan
