// The canonical order of chromosome names: numbered chromosomes by number, then X, then Y, then
// every other name by its bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace morva::genomes {

// Compared element by element: class, then number, then rest byte by byte (shorter prefix
// first).
struct SortKey {
  std::uint8_t cls;      // 0 numbered, 1 X or Y, 2 anything else
  std::uint32_t number;  // the leading number (class 0), 0 for X and 1 for Y, else 0
  std::string rest;      // after the number (class 0), or the whole base (class 2)

  friend auto operator<=>(const SortKey&, const SortKey&) = default;
};

// The sort key of one name. A "chr" prefix is dropped when something follows it, so "chr5" and
// "5" share a key; "chr" alone is an empty base, key (2, 0, ""). A leading run of ASCII digits
// gives (0, number, rest), the number saturating at 4294967295 and leading zeros not counting;
// bases "X" and "Y" give (1, 0, "") and (1, 1, ""); any other base gives (2, 0, base).
SortKey chrom_sort_key(std::string_view name);

// True when `a` comes before `b` in canonical order; computes both keys.
bool chrom_name_less(std::string_view a, std::string_view b);

}  // namespace morva::genomes
