// A sleep/wake word for one thread on the Linux futex: its owner parks, any thread may wake it.
#pragma once

#include <atomic>
#include <cstdint>

namespace morva::threads {

// Protocol of the owner: prepare(), then check its wake condition, then wait() only if the
// condition does not hold yet. A waker first makes the condition true, then calls unpark(); so a
// wake between prepare() and wait() is never lost. Spurious returns from wait() are possible,
// so the owner re-checks its condition afterwards.
class Parker {
 public:
  // Marks the owner as about to sleep; discards an earlier, already consumed wake.
  void prepare() { state_.store(kParked, std::memory_order_seq_cst); }

  // Withdraws prepare() when the condition already holds, so a later unpark() needs no wake-up.
  void cancel() { state_.store(kAwake, std::memory_order_relaxed); }

  // Sleeps until unpark() (returns at once if it already happened since prepare()).
  void wait();

  // Wakes the owner if it is parked. Safe from any thread while the Parker is alive.
  void unpark();

 private:
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kParked = 1;
  static constexpr std::uint32_t kNotified = 2;

  std::atomic<std::uint32_t> state_{kAwake};
};

}  // namespace morva::threads
