// Where a pass spends its time, when MORVA_SVD_PROFILE is set: thread-time counters added to
// atomically from any thread, and the one line written to standard error at the end. Pure C++.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace morva::svd_pass {

inline constexpr const char* kProfileVariable = "MORVA_SVD_PROFILE";

struct Profile {
  bool enabled = false;
  std::atomic<std::uint64_t> read_ns{0};   // read+decompress
  std::atomic<std::uint64_t> fetch_ns{0};  // sqlite fetch (or the source's fetch calls)
  std::atomic<std::uint64_t> bucket_ns{0};
  std::atomic<std::uint64_t> multiply_ns{0};
};

// True when the variable is set, whatever its value (the empty value included).
bool profile_requested();

// Nanoseconds of the steady clock, for the counters.
inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Adds the time since it was made to `counter` when it goes out of scope (if profiling is on).
class ScopedTimer {
 public:
  ScopedTimer(const Profile& profile, std::atomic<std::uint64_t>& counter)
      : counter_(profile.enabled ? &counter : nullptr), start_(counter_ ? now_ns() : 0) {}
  ~ScopedTimer() {
    if (counter_) counter_->fetch_add(now_ns() - start_, std::memory_order_relaxed);
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::atomic<std::uint64_t>* counter_;
  std::uint64_t start_;
};

// `value` in fixed-point notation with `decimals` decimals, rounded from its exact binary value
// with ties to even.
std::string fixed(double value, int decimals);

// The profile line, newline included: "svd_pass {label}: wall {W}s on {t} threads; ...".
std::string profile_line(const std::string& label, double wall_seconds, std::uint64_t threads,
                         const Profile& profile, std::uint64_t entries);

}  // namespace morva::svd_pass
