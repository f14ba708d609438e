// Block offsets: a running sum of 5 x width that refuses to overflow.
#include "motif_scan/blocks.hpp"

namespace morva::motif_scan {

std::optional<std::vector<std::size_t>> block_offsets(std::span<const std::uint64_t> widths) {
  std::vector<std::size_t> offsets;
  offsets.reserve(widths.size() + 1);
  std::size_t end = 0;
  offsets.push_back(end);
  for (const std::uint64_t width : widths) {
    std::size_t block = 0;
    if (__builtin_mul_overflow(width, kBlockRows, &block) ||
        __builtin_add_overflow(end, block, &end)) {
      return std::nullopt;
    }
    offsets.push_back(end);
  }
  return offsets;
}

}  // namespace morva::motif_scan
