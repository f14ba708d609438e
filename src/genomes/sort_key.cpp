// Sort key of chromosome names.
#include "genomes/sort_key.hpp"

#include <limits>

namespace morva::genomes {
namespace {

constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The key with its rest still pointing into the name: comparisons during a sort need no copy.
struct KeyView {
  std::uint8_t cls;
  std::uint32_t number;
  std::string_view rest;

  friend auto operator<=>(const KeyView&, const KeyView&) = default;
};

KeyView key_view(std::string_view name) {
  std::string_view base = name;
  if (name.size() > 2 && name.starts_with("chr")) base.remove_prefix(3);
  if (base.empty()) return {2, 0, {}};

  std::size_t digits = 0;
  std::uint64_t number = 0;
  while (digits < base.size() && is_digit(base[digits])) {
    // Clamp once past the u32 range so that no run of digits can overflow u64.
    number = number * 10 + static_cast<std::uint64_t>(base[digits] - '0');
    if (number > kSaturated) number = std::uint64_t{kSaturated} + 1;
    ++digits;
  }
  if (digits > 0) {
    const auto value = number > kSaturated ? kSaturated : static_cast<std::uint32_t>(number);
    return {0, value, base.substr(digits)};
  }
  if (base == "X") return {1, 0, {}};
  if (base == "Y") return {1, 1, {}};
  return {2, 0, base};
}

}  // namespace

SortKey chrom_sort_key(std::string_view name) {
  const KeyView key = key_view(name);
  return {key.cls, key.number, std::string(key.rest)};
}

bool chrom_name_less(std::string_view a, std::string_view b) { return key_view(a) < key_view(b); }

}  // namespace morva::genomes
