#include "leiden/renumber.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

namespace morva::leiden {
namespace {

constexpr std::uint32_t kUnseen = 0xffffffffu;

// Labels of level partitions lie below the node count: a table indexed by label is the fast
// path, as long as it stays within a small multiple of the array's length.
std::uint32_t renumber_by_table(std::span<std::uint32_t> labels, std::uint32_t largest) {
  std::vector<std::uint32_t> table(static_cast<std::size_t>(largest) + 1, kUnseen);
  std::uint32_t next = 0;
  for (std::uint32_t& label : labels) {
    std::uint32_t& slot = table[label];
    if (slot == kUnseen) slot = next++;
    label = slot;
  }
  return next;
}

// Arbitrary labels (an `initial` label near 2^32, say): open addressing keyed by label, sized
// by the number of labels, so memory never depends on a label's value.
std::uint32_t renumber_by_hash(std::span<std::uint32_t> labels) {
  const std::size_t capacity = std::bit_ceil(labels.size() * 2 + 2);
  const std::size_t mask = capacity - 1;
  std::vector<std::uint32_t> keys(capacity);
  std::vector<std::uint32_t> values(capacity, kUnseen);
  std::uint32_t next = 0;
  for (std::uint32_t& label : labels) {
    // Fibonacci hashing spreads consecutive labels over the table.
    std::size_t slot = static_cast<std::size_t>((label * 0x9e3779b97f4a7c15ULL) >> 20) & mask;
    while (values[slot] != kUnseen && keys[slot] != label) slot = (slot + 1) & mask;
    if (values[slot] == kUnseen) {
      keys[slot] = label;
      values[slot] = next++;
    }
    label = values[slot];
  }
  return next;
}

}  // namespace

std::uint32_t renumber(std::span<std::uint32_t> labels) {
  if (labels.empty()) return 0;
  const std::uint32_t largest = *std::max_element(labels.begin(), labels.end());
  if (largest / 4 <= labels.size()) return renumber_by_table(labels, largest);
  return renumber_by_hash(labels);
}

}  // namespace morva::leiden
