/*
 * Formats the optional profile report. profile_requested reads the environment on each call, and
 * fixed renders a double with a set number of decimals. profile_line joins the wall time and the
 * four atomic nanosecond counters into one line. The counters are summed over threads, so they can
 * exceed the wall time.
 */
#include "svd_pass/profile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace morva::svd_pass {

bool profile_requested() { return std::getenv(kProfileVariable) != nullptr; }

std::string fixed(double value, int decimals) {
  // to_chars in fixed notation with a precision converts the exact binary value, rounding to
  // nearest with ties to even. The largest double has 309 integer digits.
  std::array<char, 400> text;
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value,
                                          std::chars_format::fixed, decimals);
  // Any conversion error is written as "nan" rather than as partial text.
  if (error != std::errc{}) return "nan";
  return std::string(text.data(), end);
}

std::string profile_line(const std::string& label, double wall_seconds, std::uint64_t threads,
                         const Profile& profile, std::uint64_t entries) {
  const auto seconds = [](const std::atomic<std::uint64_t>& ns) {
    return fixed(static_cast<double>(ns.load()) * 1e-9, 1);
  };
  // Wall time times threads, divided by entries, in nanoseconds; 0 entries count as 1. Example: 2
  // s on 8 threads over 1e9 entries gives 16 ns.
  const double per_entry = wall_seconds * static_cast<double>(threads) /
                           static_cast<double>(std::max<std::uint64_t>(entries, 1)) * 1e9;
  return "svd_pass " + label + ": wall " + fixed(wall_seconds, 1) + "s on " +
         std::to_string(threads) + " threads; thread-seconds read+decompress " +
         seconds(profile.read_ns) + " (of which sqlite fetch " + seconds(profile.fetch_ns) +
         "), bucket " + seconds(profile.bucket_ns) + ", multiply " + seconds(profile.multiply_ns) +
         "; per entry per thread " + fixed(per_entry, 0) + " ns\n";
}

}  // namespace morva::svd_pass
