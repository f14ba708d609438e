// The six genomes known by name: their primary chromosomes and sizes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "genomes/chrom.hpp"

namespace morva::genomes {

// The built-in genome names in table order: hg38, mm10, Mmul_10, mCalJac1, hg19, mm39.
std::vector<std::string> known_genomes();

// A new copy of the stored rows (already in canonical order) of the built-in genome whose name
// equals `name` byte for byte, or nullopt when no built-in genome has that name.
std::optional<ChromList> builtin(std::string_view name);

}  // namespace morva::genomes
