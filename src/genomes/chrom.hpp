// The chromosome list shared by the built-in table, the chrom.sizes parser and the entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morva::genomes {

// One chromosome: its name as written and its size in base pairs (a file may give a negative
// size; it is kept as written).
struct Chrom {
  std::string name;
  std::int64_t size;

  friend bool operator==(const Chrom&, const Chrom&) = default;
};

// Chromosomes in canonical order; a list read from a file may repeat a name.
using ChromList = std::vector<Chrom>;

}  // namespace morva::genomes
