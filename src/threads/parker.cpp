#include "threads/parker.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace morva::threads {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

void Parker::wait() {
  while (state_.load(std::memory_order_seq_cst) == kParked) {
    // Returns at once if the word is no longer kParked; EINTR and spurious wakes just loop.
    syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, kParked, nullptr, nullptr, 0);
  }
  state_.store(kAwake, std::memory_order_relaxed);
}

void Parker::unpark() {
  if (state_.exchange(kNotified, std::memory_order_seq_cst) == kParked) {
    syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace morva::threads
