// The chrom.sizes text format: one "name size" line per chromosome.
#pragma once

#include <string_view>

#include "common/errors.hpp"
#include "genomes/chrom.hpp"

namespace morva::genomes {

// The primary chromosomes listed in `text`, stably sorted by chrom_sort_key (equal keys keep
// file order; repeated names are all kept). Per line: lines end at LF (a CR right before the LF
// belongs to the break); Unicode white space is trimmed at both ends; empty lines and lines
// starting with '#' are skipped; fields are split at runs of spaces and tabs and only the first
// two count; a one-field line is skipped; names containing '_', starting with "chrUn" or equal
// to M, MT, chrM or chrMT are skipped before the size is looked at; the size is a signed 64-bit
// decimal with an optional single '+' or '-'. `genome` only names the source in messages.
// Failures (invalid_input): "Invalid size '{size}' for chrom '{name}' in '{genome}'", and
// "No primary chromosomes found in '{genome}' (...)" when no line is kept.
Result<ChromList> parse_chrom_sizes(std::string_view text, std::string_view genome);

// The size field read as a signed 64-bit decimal: optional single '+' or '-', then one or more
// ASCII digits and nothing else, within range. Returns false otherwise.
bool parse_size(std::string_view field, std::int64_t& size);

}  // namespace morva::genomes
