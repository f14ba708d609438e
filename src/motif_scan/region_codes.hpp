// The letters of genome regions cut from the bytes of a FASTA file and coded, in one pass: what
// the package's genome intake does for every peak of a BED file.
#pragma once

#include <cstdint>
#include <span>

#include "common/errors.hpp"

namespace morva::motif_scan {

struct RegionCodes {
  // The first region whose bytes do not hold exactly as many letters as its slot (the file and
  // its index disagree), or -1 when every region fills its slot.
  std::int64_t mismatched = -1;
  // The largest code written (0 when none): a letter outside the alphabet shows here.
  std::uint8_t largest = 0;
};

// Codes the bytes file[first[i], last[i]) of every region i through `table` (256 entries), line
// ends ('\n' and '\r') left out, into codes[offsets[i], offsets[i + 1]). Stops at the first region
// whose letters do not fill its slot exactly. Fails when the inputs disagree: their lengths, a
// range outside the file, offsets not rising from 0 to the size of `codes`.
Result<RegionCodes> code_regions(std::span<const std::uint8_t> file,
                                 std::span<const std::int64_t> first,
                                 std::span<const std::int64_t> last,
                                 std::span<const std::uint64_t> offsets,
                                 std::span<const std::uint8_t> table,
                                 std::span<std::uint8_t> codes);

}  // namespace morva::motif_scan
