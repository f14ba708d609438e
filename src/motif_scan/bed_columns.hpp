// The columns of a BED file in the shape peak callers write: what the package's region intake
// reads in bulk, leaving any other layout to its line-by-line reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morva::motif_scan {

struct BedColumns {
  std::vector<std::int64_t> start, end;
  std::vector<std::int64_t> summit;  // -1 where there is none
  std::string chrom;                 // every line's first field, each followed by '\n'
  std::string name;                  // the fourth fields likewise, empty for three-field lines
  bool has_name = false;
};

// The columns of `text` (lines ended by '\n', the last one included) when every line has the
// same number of tab-separated fields, three or more, a non-empty first field and whole
// numbers of 1 to 18 digits as its second and third; the tenth field of ten-field lines
// (narrowPeak) is the summit, "-1" for none, else a whole number too. Nothing when the text
// is in any other shape.
std::optional<BedColumns> bed_columns(std::span<const std::uint8_t> text);

}  // namespace morva::motif_scan
