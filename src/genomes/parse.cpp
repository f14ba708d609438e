// Reader of chrom.sizes text.
#include "genomes/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/decimal.hpp"
#include "genomes/sort_key.hpp"
#include "genomes/text.hpp"

namespace morva::genomes {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// The field starting at or after `pos` (separators skipped), advancing `pos` past it; empty
// when the line has no more fields.
std::string_view next_field(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && is_separator(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !is_separator(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

// Names that are not primary chromosomes: unplaced, random or alternative contigs (an
// underscore, or chrUn...) and the mitochondrion.
bool is_filtered_name(std::string_view name) {
  if (name.find('_') != std::string_view::npos) return true;
  if (name.size() >= 5 && name.starts_with("chrUn")) return true;
  return name == "M" || name == "MT" || name == "chrM" || name == "chrMT";
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

}  // namespace

bool parse_size(std::string_view field, std::int64_t& size) {
  const auto value = parse_signed_decimal(field);
  if (!value) return false;
  size = *value;
  return true;
}

Result<ChromList> parse_chrom_sizes(std::string_view text, std::string_view genome) {
  ChromList chroms;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    // A CR before the LF is white space and goes with the trim.
    const std::string_view line = trim_white_space(text.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
    if (line.empty() || line[0] == '#') continue;

    std::size_t pos = 0;
    const std::string_view name = next_field(line, pos);
    const std::string_view size_field = next_field(line, pos);
    if (size_field.empty() || is_filtered_name(name)) continue;
    std::int64_t size;
    if (!parse_size(size_field, size)) {
      return Failure::invalid_input("Invalid size " + quoted(size_field) + " for chrom " +
                                    quoted(name) + " in " + quoted(genome));
    }
    chroms.push_back({std::string(name), size});
  }
  if (chroms.empty()) {
    return Failure::invalid_input(
        "No primary chromosomes found in " + quoted(genome) +
        " (names with an underscore, chrUn* and the mitochondrion are left out; the rest must "
        "have a tab-separated size).");
  }
  std::stable_sort(chroms.begin(), chroms.end(),
                   [](const Chrom& a, const Chrom& b) { return chrom_name_less(a.name, b.name); });
  return chroms;
}

}  // namespace morva::genomes
