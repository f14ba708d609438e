// Chromosome sizes of a genome named by its assembly name or given as a chrom.sizes file.
#pragma once

#include <atomic>
#include <string_view>

#include "common/errors.hpp"
#include "genomes/builtin_table.hpp"
#include "genomes/chrom.hpp"

namespace morva::genomes {

// The primary chromosomes of `genome` in canonical order. A built-in name (byte for byte,
// case-sensitive) gives its stored rows without touching the file system; anything else is the
// path of a chrom.sizes file, read whole and parsed by parse_chrom_sizes. All failures are
// invalid_input; a file that cannot be read or is not UTF-8 gives "'{genome}' is not a genome
// known by name (hg38, mm10, Mmul_10, mCalJac1, hg19, mm39) and could not be read as a
// chrom.sizes file: {error}". Throws std::bad_alloc when the file does not fit in memory.
Result<ChromList> chrom_sizes(std::string_view genome);

// As above, with the file read given up (failure "interrupted") once `stop` is set; see
// read_whole_file.
Result<ChromList> chrom_sizes(std::string_view genome, const std::atomic<bool>& stop);

}  // namespace morva::genomes
