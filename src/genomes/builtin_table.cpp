// The built-in genome table as plain rows, one per (genome, chromosome), grouped by genome in
// table order; each genome's rows are stored in canonical order and hold only the primary
// chromosomes (no mitochondrion, no unplaced or alternative contigs).
#include "genomes/builtin_table.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace morva::genomes {
namespace {

// One stored chromosome. The views point at string literals, so the whole table is a compile-time
// constant and nothing is allocated until builtin copies a genome's rows out.
struct Row {
  std::string_view genome;
  std::string_view chrom;
  std::int64_t size;
};

// Each genome's rows must stay contiguous and in canonical order. known_genomes relies on the
// first, and builtin returns rows without sorting them. std::to_array deduces the row count, so
// rows can be added without changing a size.
constexpr std::array kRows = std::to_array<Row>({
    // hg38
    {"hg38", "chr1", 248956422},
    {"hg38", "chr2", 242193529},
    {"hg38", "chr3", 198295559},
    {"hg38", "chr4", 190214555},
    {"hg38", "chr5", 181538259},
    {"hg38", "chr6", 170805979},
    {"hg38", "chr7", 159345973},
    {"hg38", "chr8", 145138636},
    {"hg38", "chr9", 138394717},
    {"hg38", "chr10", 133797422},
    {"hg38", "chr11", 135086622},
    {"hg38", "chr12", 133275309},
    {"hg38", "chr13", 114364328},
    {"hg38", "chr14", 107043718},
    {"hg38", "chr15", 101991189},
    {"hg38", "chr16", 90338345},
    {"hg38", "chr17", 83257441},
    {"hg38", "chr18", 80373285},
    {"hg38", "chr19", 58617616},
    {"hg38", "chr20", 64444167},
    {"hg38", "chr21", 46709983},
    {"hg38", "chr22", 50818468},
    {"hg38", "chrX", 156040895},
    {"hg38", "chrY", 57227415},
    // mm10
    {"mm10", "chr1", 195471971},
    {"mm10", "chr2", 182113224},
    {"mm10", "chr3", 160039680},
    {"mm10", "chr4", 156508116},
    {"mm10", "chr5", 151834684},
    {"mm10", "chr6", 149736546},
    {"mm10", "chr7", 145441459},
    {"mm10", "chr8", 129401213},
    {"mm10", "chr9", 124595110},
    {"mm10", "chr10", 130694993},
    {"mm10", "chr11", 122082543},
    {"mm10", "chr12", 120129022},
    {"mm10", "chr13", 120421639},
    {"mm10", "chr14", 124902244},
    {"mm10", "chr15", 104043685},
    {"mm10", "chr16", 98207768},
    {"mm10", "chr17", 94987271},
    {"mm10", "chr18", 90702639},
    {"mm10", "chr19", 61431566},
    {"mm10", "chrX", 171031299},
    {"mm10", "chrY", 91744698},
    // Mmul_10
    {"Mmul_10", "chr1", 223616942},
    {"Mmul_10", "chr2", 196197964},
    {"Mmul_10", "chr3", 185288947},
    {"Mmul_10", "chr4", 169963040},
    {"Mmul_10", "chr5", 187317192},
    {"Mmul_10", "chr6", 179085566},
    {"Mmul_10", "chr7", 169868564},
    {"Mmul_10", "chr8", 145679320},
    {"Mmul_10", "chr9", 134124166},
    {"Mmul_10", "chr10", 99517758},
    {"Mmul_10", "chr11", 133066086},
    {"Mmul_10", "chr12", 130043856},
    {"Mmul_10", "chr13", 108737130},
    {"Mmul_10", "chr14", 128056306},
    {"Mmul_10", "chr15", 113283604},
    {"Mmul_10", "chr16", 79627064},
    {"Mmul_10", "chr17", 95433459},
    {"Mmul_10", "chr18", 74474043},
    {"Mmul_10", "chr19", 58315233},
    {"Mmul_10", "chr20", 77137495},
    {"Mmul_10", "chrX", 153388924},
    {"Mmul_10", "chrY", 11753682},
    // mCalJac1
    {"mCalJac1", "chr1", 216975769},
    {"mCalJac1", "chr2", 202808461},
    {"mCalJac1", "chr3", 189455076},
    {"mCalJac1", "chr4", 173414057},
    {"mCalJac1", "chr5", 161716902},
    {"mCalJac1", "chr6", 159674559},
    {"mCalJac1", "chr7", 156129252},
    {"mCalJac1", "chr8", 126104592},
    {"mCalJac1", "chr9", 132900640},
    {"mCalJac1", "chr10", 136971485},
    {"mCalJac1", "chr11", 128529401},
    {"mCalJac1", "chr12", 123697827},
    {"mCalJac1", "chr13", 117638787},
    {"mCalJac1", "chr14", 112969529},
    {"mCalJac1", "chr15", 98621277},
    {"mCalJac1", "chr16", 98110366},
    {"mCalJac1", "chr17", 74700100},
    {"mCalJac1", "chr18", 47063576},
    {"mCalJac1", "chr19", 50540917},
    {"mCalJac1", "chr20", 44412365},
    {"mCalJac1", "chr21", 50614742},
    {"mCalJac1", "chr22", 49900457},
    {"mCalJac1", "chrX", 146897247},
    {"mCalJac1", "chrY", 4974773},
    // hg19
    {"hg19", "chr1", 249250621},
    {"hg19", "chr2", 243199373},
    {"hg19", "chr3", 198022430},
    {"hg19", "chr4", 191154276},
    {"hg19", "chr5", 180915260},
    {"hg19", "chr6", 171115067},
    {"hg19", "chr7", 159138663},
    {"hg19", "chr8", 146364022},
    {"hg19", "chr9", 141213431},
    {"hg19", "chr10", 135534747},
    {"hg19", "chr11", 135006516},
    {"hg19", "chr12", 133851895},
    {"hg19", "chr13", 115169878},
    {"hg19", "chr14", 107349540},
    {"hg19", "chr15", 102531392},
    {"hg19", "chr16", 90354753},
    {"hg19", "chr17", 81195210},
    {"hg19", "chr18", 78077248},
    {"hg19", "chr19", 59128983},
    {"hg19", "chr20", 63025520},
    {"hg19", "chr21", 48129895},
    {"hg19", "chr22", 51304566},
    {"hg19", "chrX", 155270560},
    {"hg19", "chrY", 59373566},
    // mm39
    {"mm39", "chr1", 195154279},
    {"mm39", "chr2", 181755017},
    {"mm39", "chr3", 159745316},
    {"mm39", "chr4", 156860686},
    {"mm39", "chr5", 151758149},
    {"mm39", "chr6", 149588044},
    {"mm39", "chr7", 144995196},
    {"mm39", "chr8", 130127694},
    {"mm39", "chr9", 124359700},
    {"mm39", "chr10", 130530862},
    {"mm39", "chr11", 121973369},
    {"mm39", "chr12", 120092757},
    {"mm39", "chr13", 120883175},
    {"mm39", "chr14", 125139656},
    {"mm39", "chr15", 104073951},
    {"mm39", "chr16", 98008968},
    {"mm39", "chr17", 95294699},
    {"mm39", "chr18", 90720763},
    {"mm39", "chr19", 61420004},
    {"mm39", "chrX", 169476592},
    {"mm39", "chrY", 91455967},
});

}  // namespace

// Names in table order, with no duplicates because each genome's rows are contiguous.
std::vector<std::string> known_genomes() {
  std::vector<std::string> names;
  for (const Row& row : kRows) {
    // A name is added only when it differs from the previous row's. For example, the first hg38
    // row adds "hg38", its next 23 rows add nothing, and the first mm10 row adds "mm10".
    if (names.empty() || names.back() != row.genome) names.emplace_back(row.genome);
  }
  return names;
}

// Scans every row, so the result keeps the table's order for that genome.
std::optional<ChromList> builtin(std::string_view name) {
  ChromList chroms;
  for (const Row& row : kRows) {
    // Comparison is exact and case-sensitive: "HG38" matches no row. Each match copies the name
    // into a new string.
    if (row.genome == name) chroms.push_back({std::string(row.chrom), row.size});
  }
  // Every stored genome has rows, so an empty list can only mean the name is unknown.
  if (chroms.empty()) return std::nullopt;
  return chroms;
}

}  // namespace morva::genomes
