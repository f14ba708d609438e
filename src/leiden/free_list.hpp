// The empty communities that local moving hands to nodes leaving for a new community.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morva::leiden {

// Community ids that were empty when the list was last built, kept in descending order so
// that the smallest listed id is taken first. It persists across the rounds of one local move
// and is rebuilt (from every id whose size is 0) only when exhausted.
class FreeList {
 public:
  // The smallest listed id whose size is still 0; ids taken by others since the list was built
  // are dropped on the way. When the list runs out it is rebuilt from `sizes`; nullopt when no
  // community is empty. The caller moves a node into the returned id.
  std::optional<std::uint32_t> take(std::span<const std::uint32_t> sizes);

  std::size_t listed() const { return ids_.size(); }

 private:
  std::vector<std::uint32_t> ids_;
};

}  // namespace morva::leiden
