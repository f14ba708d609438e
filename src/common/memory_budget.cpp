#include "common/memory_budget.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string_view>

namespace morva {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The kB figures of MemAvailable and SwapFree, summed in bytes; kUnknown without MemAvailable.
std::uint64_t meminfo_available() {
  std::ifstream file("/proc/meminfo");
  std::uint64_t available = kUnknown;
  std::uint64_t swap_free = 0;
  std::string name;
  std::uint64_t kilobytes = 0;
  std::string unit;
  while (file >> name >> kilobytes) {
    std::getline(file, unit);
    if (name == "MemAvailable:") available = kilobytes * 1024;
    if (name == "SwapFree:") swap_free = kilobytes * 1024;
  }
  if (available == kUnknown) return kUnknown;
  return available + swap_free;
}

// One number from a control-group file; kUnknown for "max", a missing file or other text.
std::uint64_t cgroup_number(const char* path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (!(file >> value)) return kUnknown;
  return value;
}

}  // namespace

std::uint64_t saturated_product(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (const std::uint64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) return kUnknown;
  }
  return product;
}

std::uint64_t available_memory() {
  std::uint64_t available = meminfo_available();
  const std::uint64_t limit = cgroup_number("/sys/fs/cgroup/memory.max");
  if (limit != kUnknown) {
    const std::uint64_t used = cgroup_number("/sys/fs/cgroup/memory.current");
    const std::uint64_t left = used == kUnknown ? limit : (limit > used ? limit - used : 0);
    available = std::min(available, left);
  }
  return available;
}

void ensure_memory(std::uint64_t bytes, const std::string& what) {
  // Below this, a request is granted without reading /proc: small calls made in a loop pay
  // nothing, and no machine that runs us lacks 64 MiB.
  constexpr std::uint64_t kAlwaysGranted = 64ULL << 20;
  if (bytes <= kAlwaysGranted) return;
  const std::uint64_t available = available_memory();
  if (bytes != kUnknown && bytes <= available) return;  // kUnknown: a product beyond 2^64
  std::string text = "not enough memory for " + what + ": ";
  text += bytes == kUnknown ? "more than 2^64" : std::to_string(bytes);
  text += " bytes needed, " + std::to_string(available) + " bytes available";
  throw MemoryRefused(std::move(text));
}

}  // namespace morva
