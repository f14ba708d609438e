// Where each PSSM's block starts in the concatenated `pssms` array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morva::motif_scan {

// Values in one block: rows A, C, G, T and N.
inline constexpr std::size_t kBlockRows = 5;

// Start of every block followed by the end of the last one (n_pssm + 1 entries), as a running
// sum of 5 x width. Empty when the sum overflows std::size_t: no array could be that long.
std::optional<std::vector<std::size_t>> block_offsets(std::span<const std::uint64_t> widths);

}  // namespace morva::motif_scan
