// Relabelling by first appearance.
#pragma once

#include <cstdint>
#include <span>

namespace morva::leiden {

// Relabels `labels` in place to 0, 1, 2, ... in order of first appearance (index 0 upwards)
// and returns the number of distinct labels. Any 32-bit labels are accepted; the lookup
// structure is bounded by the number of labels, never by the largest label's value.
std::uint32_t renumber(std::span<std::uint32_t> labels);

}  // namespace morva::leiden
