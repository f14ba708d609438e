// The block of a minor index without a hardware division: bucketing divides every entry's minor
// index by the block size twice, and a 64-bit division costs more than the rest of the work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morva::svd_pass {

// index / size for 32-bit indices, as a multiply and shift: with c = ceil(2^64 / size),
// floor(c * index / 2^64) equals index / size for every index and size below 2^32 (Lemire,
// Kaser and Kurz, "Faster remainder by direct computation", 2019). Sizes of 1 and of 2^32 or
// more take the plain path.
class BlockOf {
 public:
  explicit BlockOf(std::uint64_t size)
      : size_(size), magic_(size > 1 && size <= UINT32_MAX ? UINT64_MAX / size + 1 : 0) {}

  std::size_t operator()(std::uint32_t index) const {
    if (magic_ != 0) {
      return static_cast<std::size_t>((static_cast<unsigned __int128>(magic_) * index) >> 64);
    }
    return static_cast<std::size_t>(size_ == 1 ? index : index / size_);
  }

 private:
  std::uint64_t size_;
  std::uint64_t magic_;
};

}  // namespace morva::svd_pass
