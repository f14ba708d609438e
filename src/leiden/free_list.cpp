#include "leiden/free_list.hpp"

namespace morva::leiden {
namespace {

// Sizes are updated with atomics during the parallel part of a round; they are read here on
// one thread after that part has joined, so plain reads see every update.
std::uint32_t size_of(std::span<const std::uint32_t> sizes, std::uint32_t id) { return sizes[id]; }

}  // namespace

std::optional<std::uint32_t> FreeList::take(std::span<const std::uint32_t> sizes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    while (!ids_.empty()) {
      const std::uint32_t id = ids_.back();
      ids_.pop_back();
      if (id < sizes.size() && size_of(sizes, id) == 0) return id;
    }
    if (attempt == 1) break;
    for (std::size_t id = sizes.size(); id-- > 0;) {
      if (size_of(sizes, static_cast<std::uint32_t>(id)) == 0) {
        ids_.push_back(static_cast<std::uint32_t>(id));
      }
    }
  }
  return std::nullopt;
}

}  // namespace morva::leiden
